#include "app/window_picture.h"

#include <gtest/gtest.h>

namespace {

// What the window gets for the 800 x 760 canvas in areas of several sizes:
// the loop scales only into a larger area of exactly the canvas's shape.
TEST(PictureForWindowTest, ScalesOnlyIntoALargerAreaOfTheCanvasShape) {
  struct Case {
    cv::Size area;
    bool scaled;
  };
  const Case cases[] = {
      {{1200, 1140}, true},   // the window at start
      {{1600, 1520}, true},   // twice the canvas
      {{800, 760}, false},    // the canvas's own size: nothing to scale
      {{400, 380}, false},    // smaller
      {{1200, 1141}, false},  // a pixel off the shape
      {{1920, 1080}, false},  // a full screen of another shape
      {{1200, 342}, false},   // what Qt reports before the window is shown
      {{0, 0}, false},        // not known
  };
  cv::Mat canvas(760, 800, CV_8UC3);
  cv::randu(canvas, 0, 256);
  for (const Case& c : cases) {
    cv::Mat scaled;
    const cv::Mat& shown = PictureForWindow(canvas, c.area, scaled);
    if (!c.scaled) {
      EXPECT_EQ(shown.data, canvas.data) << c.area;
      continue;
    }
    ASSERT_EQ(shown.data, scaled.data) << c.area;
    ASSERT_EQ(shown.size(), c.area);
    // Every window pixel is the canvas pixel under it, none blended.
    int wrong = 0;
    for (int y = 0; y < shown.rows; ++y) {
      for (int x = 0; x < shown.cols; ++x) {
        const cv::Vec3b want = canvas.at<cv::Vec3b>(y * canvas.rows / shown.rows, x * canvas.cols / shown.cols);
        if (shown.at<cv::Vec3b>(y, x) != want) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << c.area;
  }
}

}  // namespace
