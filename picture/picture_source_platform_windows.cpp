/*
 * A webcam falls through to the second back end only when the first fails to open it.
 */
#include "picture/picture_source.h"

bool OpenWebcam(int index, cv::VideoCapture& capture) {
  for (int api : {cv::CAP_MSMF, cv::CAP_DSHOW}) {
    if (capture.open(index, api)) {
      RequestPictureFormat(capture);
      return true;
    }
  }
  return false;
}

bool OpenVideoFile(const std::string& path, cv::VideoCapture& capture) {
  return capture.open(path, cv::CAP_ANY);
}
