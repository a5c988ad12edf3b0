#pragma once
// The picture handed to the window. The window shows the canvas scaled to
// its picture area (1200 x 1140 at start); OpenCV's windows scale with the
// toolkit's general image drawing, which on Qt costs more than the rest of
// a turn. When the area is larger than the canvas and has the canvas's
// exact shape, the loop scales the canvas itself, nearest pixel as the
// window would, and the window then draws it as it is. Main thread.

#include <opencv2/core.hpp>

// canvas itself when the window is to scale it (an area of another shape,
// not larger than the canvas, or not known yet: empty); otherwise canvas
// scaled to area in scaled, which is returned.
const cv::Mat& PictureForWindow(const cv::Mat& canvas, cv::Size area, cv::Mat& scaled);

// The window's picture area at start: 1.5 times the canvas (1200 x 1140),
// or, on a screen whose work area (without panels) cannot hold that and the
// window's frame, the largest multiple of the canvas's 20 x 19 shape that
// fits in it, so that the meter, the status and the help lines stay on the
// screen. A work area that is not known (empty) keeps 1200 x 1140.
cv::Size StartWindowArea(cv::Size canvas, cv::Size workArea);
