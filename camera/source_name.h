#pragma once
// How the window's title and a saved video's caption name the program's
// two sources: the camera (the GbE-2, the virtual camera of the simulated
// scene, a webcam or a video file) and the microphone array (the UMA-16 or
// its virtual stand-in). The GbE-2 with the UMA-16 keeps its own names.

#include <string>

struct SourceNames {
  std::string cameraName;  // Camera::name: "GbE-2", "webcam 0", "video file"
  double framesPerSecond = 1000.0;
  bool virtualCamera = false;  // the simulated scene's camera
  bool virtualArray = false;   // the simulated scene's microphones
};

// "INFINICAM GbE-2 + UMA-16 - acoustic camera", "virtual camera + virtual
// UMA-16 - acoustic camera", "webcam 0 + UMA-16 - acoustic camera" ...
std::string SourceWindowTitle(const SourceNames& names);

// "INFINICAM GbE-2 1,000 fps + UMA-16", "virtual camera 1,000 fps + virtual
// UMA-16", "webcam 30 fps + UMA-16" (which webcam is in the log),
// "video file 25 fps + UMA-16".
std::string SourceCaption(const SourceNames& names);
