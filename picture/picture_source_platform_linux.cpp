#include "picture/picture_source.h"

bool OpenWebcam(int index, cv::VideoCapture& capture) {
  if (!capture.open(index, cv::CAP_V4L2)) return false;
  RequestPictureFormat(capture);
  return true;
}
