#include "app/window_picture.h"

#include <opencv2/imgproc.hpp>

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
