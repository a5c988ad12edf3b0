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

// The window at start: 1200 x 1140 where the screen holds it with its
// frame, else the largest 20 x 19 multiple that fits the work area.
TEST(StartWindowAreaTest, FitsTheWorkAreaInTheCanvasShape) {
  struct Case {
    cv::Size workArea;
    cv::Size area;
  };
  const Case cases[] = {
      {{0, 0}, {1200, 1140}},        // no screen known
      {{2560, 1440}, {1200, 1140}},  // never more than 1.5 times the canvas
      {{1920, 1200}, {1200, 1140}},  // enough: 1140 + 48 for the frame
      {{1920, 1187}, {1180, 1121}},  // a row short of that
      {{1920, 1080}, {1080, 1026}},  // 1,032 rows left for the picture
      {{1920, 1040}, {1040, 988}},   // a panel takes 40 rows
      {{1366, 728}, {700, 665}},     // a laptop's work area: smaller than the canvas
      {{1000, 300}, {260, 247}},
      {{10, 10}, {20, 19}},          // the smallest step, whatever the screen
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StartWindowArea(cv::Size(800, 760), c.workArea), c.area) << c.workArea;
  }
}

}  // namespace
