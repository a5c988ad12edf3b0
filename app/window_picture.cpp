#include "app/window_picture.h"

#include <algorithm>
#include <numeric>

#include <opencv2/imgproc.hpp>

namespace {

// Room for the window's frame and title bar, which the work area must hold
// besides the picture.
constexpr int kFrameWidth = 16;
constexpr int kFrameHeight = 48;

}  // namespace

const cv::Mat& PictureForWindow(const cv::Mat& canvas, cv::Size area, cv::Mat& scaled) {
  const bool larger = area.width > canvas.cols && area.height > canvas.rows;
  // Exactly the canvas's shape: a window that keeps the shape of what it
  // shows then keeps its own size.
  const bool sameShape = static_cast<long long>(area.width) * canvas.rows ==
                         static_cast<long long>(area.height) * canvas.cols;
  if (!larger || !sameShape) return canvas;
  cv::resize(canvas, scaled, area, 0, 0, cv::INTER_NEAREST);
  return scaled;
}

cv::Size StartWindowArea(cv::Size canvas, cv::Size workArea) {
  // The canvas's shape in its smallest whole numbers (20 x 19), and the
  // start size in steps of it: 60 steps, 1.5 times the canvas.
  const int divisor = std::gcd(canvas.width, canvas.height);
  const cv::Size step(canvas.width / divisor, canvas.height / divisor);
  const int largest = canvas.width * 3 / 2 / step.width;
  if (workArea.width <= 0 || workArea.height <= 0) return cv::Size(step.width * largest, step.height * largest);
  const int fits = std::min((workArea.width - kFrameWidth) / step.width,
                            (workArea.height - kFrameHeight) / step.height);
  const int steps = std::clamp(fits, 1, largest);
  return cv::Size(step.width * steps, step.height * steps);
}
