/*
 * Crops both pictures to the same rectangle and averages their absolute difference there.
 */
#include "support/picture_diff.h"

double MeanAbsDiff(const cv::Mat& a, const cv::Mat& b, const cv::Rect& area) {
  cv::Mat diff;
  cv::absdiff(a(area), b(area), diff);
  const cv::Scalar mean = cv::mean(diff);
  return (mean[0] + mean[1] + mean[2]) / 3.0;
}
