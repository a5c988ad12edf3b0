#pragma once
// Which devices live mode talks to: the hardware, or the virtual scene of
// --simulate.

#include "audio/capture_platform.h"
#include "camera/puc_library.h"

const CapturePlatform& ChosenCapturePlatform(bool simulate);
const PucLibrary& ChosenPucLibrary(bool simulate);

// True when a window can be shown: always on Windows; on Linux when the X
// display that DISPLAY names accepts a connection, or the Wayland socket
// that WAYLAND_DISPLAY names does. Without one the live loop runs without a
// window.
bool DisplayAvailable();
