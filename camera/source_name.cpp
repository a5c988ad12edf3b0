#include "camera/source_name.h"

#include <cstdio>

namespace {

bool IsGbe2(const SourceNames& names) { return names.cameraName == "GbE-2" && !names.virtualCamera; }

std::string ArrayName(const SourceNames& names) { return names.virtualArray ? "virtual UMA-16" : "UMA-16"; }

// A rate as the captions write it: 1,000 with its thousands separator, others
// with up to three significant digits.
std::string RateText(double framesPerSecond) {
  if (framesPerSecond == 1000.0) return "1,000";
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", framesPerSecond);
  return text;
}

}  // namespace

std::string SourceWindowTitle(const SourceNames& names) {
  std::string camera = names.virtualCamera ? "virtual camera" : names.cameraName;
  if (IsGbe2(names)) camera = "INFINICAM GbE-2";
  return camera + " + " + ArrayName(names) + " - acoustic camera";
}

std::string SourceCaption(const SourceNames& names) {
  std::string camera = names.virtualCamera ? "virtual camera" : names.cameraName;
  if (IsGbe2(names)) camera = "INFINICAM GbE-2";
  // "webcam 0" is "webcam" here: which one is in the log.
  if (camera.rfind("webcam", 0) == 0) camera = "webcam";
  return camera + " " + RateText(names.framesPerSecond) + " fps + " + ArrayName(names);
}
