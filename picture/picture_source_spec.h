#pragma once
// Which camera gives the picture (--camera). No OpenCV here, so that the
// command line can name a source without pulling in the video library.

#include <string>

enum class PictureSourceKind { kGbe2, kWebcam, kVideoFile };

// What --camera names: "gbe2", "webcam", "webcam:N" or "video:PATH".
struct PictureSourceSpec {
  PictureSourceKind kind = PictureSourceKind::kGbe2;
  int index = 0;     // webcam number
  std::string path;  // video file
};

// Reads a --camera value. Returns false for anything else, for a webcam
// number that is not a whole number from 0 to 99 and for an empty path.
bool ParsePictureSource(const std::string& text, PictureSourceSpec& spec);

// Default horizontal field of view of a webcam or a video file, degrees.
constexpr double kPictureSourceDefaultFov = 60.0;
// Default latency of a webcam (from the light to the frame's arrival), ms;
// a video file has none.
constexpr double kWebcamDefaultLatencyMs = 50.0;

// Whether the video file of a --camera video:PATH can be read: a regular
// file that opens. False with the system's reason (or "not a regular file").
bool VideoFileReadable(const std::string& path, std::string& reason);
