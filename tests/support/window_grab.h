#pragma once
// The pixels a real window shows on a test display, as the X server holds
// them: xwd's dump of the window, read into a BGR picture.

#include <opencv2/core.hpp>

#include <string>

#include "support/x_display.h"

// The content of the X window `window` (an id as xdotool gives it), without
// the window manager's frame; empty when it cannot be read.
cv::Mat GrabWindow(const XDisplay& display, const std::string& window, const std::string& scratchFile);
