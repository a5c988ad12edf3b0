#pragma once
// Draws an acoustic map over the camera picture: stretched to its own range,
// cubed, scaled up bicubically, JET-coloured and blended with an opacity that
// rises from 0 (at 0.3) to 0.6 (at 1.0); a white cross marks the peak cell.
// A flat map (all values equal) has no source and draws nothing.

#include <opencv2/core.hpp>

// picture: 800 x 600 CV_8UC3, changed in place (may be a region of a larger
// matrix). map: 30 x 40 CV_32FC1, only read. Any thread (the live view and
// replay on the main thread, a save job on its own); each drawing has scratch
// pictures of its own, kept for later drawings.
void RenderAcousticMap(cv::Mat& picture, const cv::Mat& map);
