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
