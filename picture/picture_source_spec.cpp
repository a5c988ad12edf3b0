#include "picture/picture_source_spec.h"

#include <cstdlib>

bool ParsePictureSource(const std::string& text, PictureSourceSpec& spec) {
  PictureSourceSpec s;
  if (text == "gbe2") {
    s.kind = PictureSourceKind::kGbe2;
  } else if (text == "webcam") {
    s.kind = PictureSourceKind::kWebcam;
  } else if (text.rfind("webcam:", 0) == 0) {
    const std::string number = text.substr(7);
    if (number.empty() || number.size() > 2 ||
        number.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    s.kind = PictureSourceKind::kWebcam;
    s.index = std::atoi(number.c_str());
  } else if (text.rfind("video:", 0) == 0 && text.size() > 6) {
    s.kind = PictureSourceKind::kVideoFile;
    s.path = text.substr(6);
  } else {
    return false;
  }
  spec = s;
  return true;
}
