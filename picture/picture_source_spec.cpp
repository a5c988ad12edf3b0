/*
 * Turns a camera argument into a spec from its text alone; whether a video path is readable is a
 * separate check against the disk.
 */
#include "picture/picture_source_spec.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool ParsePictureSource(const std::string& text, PictureSourceSpec& spec) {
  PictureSourceSpec s;
  if (text == "gbe2") {
    s.kind = PictureSourceKind::kGbe2;
  } else if (text == "webcam") {
    s.kind = PictureSourceKind::kWebcam;
  } else if (text.rfind("webcam:", 0) == 0) {
    const std::string number = text.substr(7);
    // At most two digits keeps atoi in range: "webcam:07" gives 7, "webcam:100" and "webcam:-1"
    // are refused.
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
  // Assigned only on success, so refused text leaves the caller's spec unchanged.
  spec = s;
  return true;
}

bool VideoFileReadable(const std::string& path, std::string& reason) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
    return false;
  }
  // stat succeeds without read permission on the file itself, so only opening it shows that.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    reason = std::strerror(errno);
    return false;
  }
  std::fclose(file);
  return true;
}
