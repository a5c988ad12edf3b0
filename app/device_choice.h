#pragma once
// Which devices live mode talks to: the hardware, or the virtual scene of
// --simulate.

#include "audio/capture_platform.h"
#include "camera/puc_library.h"

#include <string>

#include <opencv2/core.hpp>

const CapturePlatform& ChosenCapturePlatform(bool simulate);
const PucLibrary& ChosenPucLibrary(bool simulate);

struct Options;
class Camera;

// The camera library of the command line: --camera's webcam or video file,
// else the virtual camera with --simulate, else the platform's (GbE-2).
const PucLibrary& ChosenCameraLibrary(const Options& options);

// True when --camera names a webcam or a video file.
bool PictureSourceChosen(const Options& options);

// The camera's focal length in picture pixels: from --fov, else the GbE-2's
// lens, else 60 degrees for a webcam or a video file.
double ChosenFocalLength(const Options& options);

// Names the camera after the source and gives it the source's history and
// latency (--camera-latency, else 50 ms for a webcam, 0 for a file). Leaves
// the GbE-2's settings alone. Before Camera::Open.
void PrepareCamera(Camera& camera, const Options& options);

// True when a window can be shown: always on Windows; on Linux when the X
// display that DISPLAY names accepts a connection, or the Wayland socket
// that WAYLAND_DISPLAY names does. Without one the live loop runs without a
// window.
bool DisplayAvailable();

// The work area of the screen the window opens on (the screen without the
// desktop's panels), in pixels from the screen's top left: on Linux the
// window manager's _NET_WORKAREA, else the X screen; on Windows the primary
// monitor's work area. Empty when there is no display to ask.
cv::Rect ScreenWorkArea();

// Settles this process's top-level window of the given title once it is
// on the display: gives it the window class "tavrisk" (instance) /
// "Tavrisk" (class), by which desktop tools and window rules find it, and
// keeps its frame's title bar inside workArea (a window manager may put the
// frame above the position asked for). On X through WM_CLASS,
// _NET_FRAME_EXTENTS and _NET_MOVERESIZE_WINDOW; Windows has its own class
// names and moves the frame itself: nothing to do. False while the window or
// its frame is not there yet.
bool SettleWindow(const std::string& title, cv::Rect workArea);
