#pragma once
// How far apart two colour pictures are in an area: the mean absolute
// difference over its pixels and the three channels.

#include <opencv2/core.hpp>

double MeanAbsDiff(const cv::Mat& a, const cv::Mat& b, const cv::Rect& area);
