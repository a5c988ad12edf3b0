/*
 * Ties each kind of source to a single back end, so a failed open is final.
 */
#include "picture/picture_source.h"

bool OpenWebcam(int index, cv::VideoCapture& capture) {
  if (!capture.open(index, cv::CAP_V4L2)) return false;
  RequestPictureFormat(capture);
  return true;
}

bool OpenVideoFile(const std::string& path, cv::VideoCapture& capture) {
  return capture.open(path, cv::CAP_FFMPEG);
}
