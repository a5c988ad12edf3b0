#pragma once
// Picture sources beside the GbE-2: a webcam or a video file read through
// OpenCV's VideoCapture, offered behind the camera library table
// (camera/puc_library.h) so that `Camera`, the live loop, clip assembly and
// the save job take their frames as from any other camera.
//
// The source's own thread reads each frame, scales it to fill 800 x 600
// keeping its aspect ratio (grey bars), turns it to 8-bit grey and hands it
// to the transfer callback at once. The transfer data of a frame is that
// picture, 800 x 600 bytes; decoding copies it. A webcam has no frame
// counter, so the sequence number is the frame's arrival on NowSeconds in
// milliseconds since the transfer began (wrapping at 65,536): the frame time
// model then places each frame at its arrival, and the camera's
// `latencySeconds` moves it back by the source's latency.
//
// One source per process: PictureSourcePucLibrary configures it, on the main
// thread, before Camera::Open. The table's operations follow the contract of
// camera/puc_library.h; PUC_DetectDevice2 opens the VideoCapture and finds
// one camera when it opened, none otherwise.

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "camera/puc_library.h"
#include "picture/picture_source_spec.h"

// Frames of history a picture source's camera keeps: 2.1 s at up to 120
// frames per second.
constexpr int kPictureSourceHistoryFrames = 256;

// The camera library table of the source `spec` (a webcam or a video file).
// Lives for the whole process. Main thread, before Camera::Open.
const PucLibrary& PictureSourcePucLibrary(const PictureSourceSpec& spec);

// After a successful PUC_DetectDevice2: the name the program gives the
// source ("webcam 0", "video file"), its real picture size and frame rate.
struct PictureSourceInfo {
  std::string name;
  int width = 0;
  int height = 0;
  double framesPerSecond = 0.0;
};
PictureSourceInfo CurrentPictureSourceInfo();

// Opens webcam `index` with the platform's own back ends in order (V4L2 on
// Linux; Media Foundation, then DirectShow on Windows) and asks it for
// 800 x 600 and its highest frame rate. True when one opened.
bool OpenWebcam(int index, cv::VideoCapture& capture);

// Opens a video file with the platform's file reader (FFmpeg on Linux, which
// reads every common format, rather than trying every back end in turn:
// GStreamer's device probing alone costs a second); any back end elsewhere.
// True when it opened.
bool OpenVideoFile(const std::string& path, cv::VideoCapture& capture);

// Asks an opened capture for 800 x 600 (the device takes that or the
// nearest size it has) and for its highest frame rate.
void RequestPictureFormat(cv::VideoCapture& capture);

// The frame rate to pace a capture by: its own when it reports a sensible
// one (1 to 1,000 fps), 30 otherwise.
double CaptureFramesPerSecond(cv::VideoCapture& capture);

// Scales `frame` (8-bit grey, BGR or BGRA, any size) to fill `picture`
// (800 x 600 CV_8UC1, allocated when it is not) keeping the aspect ratio,
// with bars of grey `barLevel` around it, and converts it to grey. Any
// thread; allocates only scratch that `scratch` keeps between calls.
void FitToPicture(const cv::Mat& frame, cv::Mat& picture, cv::Mat& scratch, int barLevel = 40);
