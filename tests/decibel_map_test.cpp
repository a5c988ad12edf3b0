#include "imaging/decibel_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include <opencv2/imgproc.hpp>

namespace {

TEST(MapDecibelsTest, LevelsBelowThePeak) {
  cv::Mat map = cv::Mat::zeros(30, 40, CV_32FC1);
  map.at<float>(3, 4) = 0.4f;    // the peak: 0 dB, whatever its value
  map.at<float>(0, 0) = 0.2f;    // half the power: -3.01 dB
  map.at<float>(29, 39) = 0.04f;  // a tenth: -10 dB
  const cv::Mat db = MapDecibels(map);
  ASSERT_EQ(db.size(), map.size());
  ASSERT_EQ(db.type(), CV_32FC1);
  EXPECT_FLOAT_EQ(db.at<float>(3, 4), 0.0f);
  EXPECT_NEAR(db.at<float>(0, 0), -3.0103f, 1e-4);
  EXPECT_NEAR(db.at<float>(29, 39), -10.0f, 1e-4);
  EXPECT_EQ(db.at<float>(10, 10), kSilentDb);  // a zero cell

  // A cleared map (all zeros, as after a change of band) has no peak.
  const cv::Mat cleared = MapDecibels(cv::Mat::zeros(30, 40, CV_32FC1));
  EXPECT_EQ(cv::countNonZero(cleared != kSilentDb), 0);
}

// A map of 10 x 10-cell blocks, each at one level below the peak block,
// drawn over a uniform grey picture: for every range, the blocks within it
// are coloured and the rest keep the picture.
TEST(RenderDecibelMapTest, CellsBelowTheRangeAreTransparent) {
  // Block (column, row) of the 4 x 3 blocks -> level in dB; the peak's
  // value is 0.5, not 1: only the ratio to the peak counts.
  struct Block {
    int bx;
    int by;
    double db;  // below the peak; -1000 stands for a zero cell
  };
  const Block blocks[] = {{0, 0, 0.0},   {1, 0, -2.0},  {2, 0, -5.0},  {3, 0, -8.0},
                          {0, 1, -15.0}, {1, 1, -25.0}, {2, 1, -1000.0}, {3, 1, -2.9},
                          {0, 2, -3.1},  {1, 2, -9.9},  {2, 2, -10.1}, {3, 2, -19.9}};
  cv::Mat map(30, 40, CV_32FC1);
  for (const Block& b : blocks) {
    const float v = b.db < -999.0 ? 0.0f : static_cast<float>(0.5 * std::pow(10.0, b.db / 10.0));
    map(cv::Rect(10 * b.bx, 10 * b.by, 10, 10)).setTo(v);
  }
  const cv::Vec3b grey(90, 90, 90);
  for (int range : {3, 6, 10, 20}) {
    cv::Mat picture(600, 800, CV_8UC3, cv::Scalar(90, 90, 90));
    RenderDecibelMap(picture, map, range);
    for (const Block& b : blocks) {
      // The middle of the block, well away from its neighbours' blending.
      const cv::Vec3b p = picture.at<cv::Vec3b>(200 * b.by + 100, 200 * b.bx + 100);
      const bool shown = b.db >= -range;
      EXPECT_EQ(p != grey, shown) << "range " << range << " dB, block at " << b.db << " dB";
    }
  }

  // Over the range the colour runs from dark red at the peak to blue at
  // its bottom: with 10 dB, 0 dB is red, -8 dB and -9.9 dB blue.
  cv::Mat picture(600, 800, CV_8UC3, cv::Scalar(90, 90, 90));
  RenderDecibelMap(picture, map, 10);
  const cv::Vec3b top = picture.at<cv::Vec3b>(100, 100);
  const cv::Vec3b low = picture.at<cv::Vec3b>(100, 700);
  const cv::Vec3b bottom = picture.at<cv::Vec3b>(500, 300);
  EXPECT_GT(top[2], top[0]);
  EXPECT_GT(low[0], low[2]);
  EXPECT_GT(bottom[0], bottom[2]);
  // Opacity 0.6 over grey 90: the peak's colour is JET's last, (0, 0, 128).
  // (Each channel truncated: within one of 36, 36, 112.8.)
  EXPECT_NEAR(top[0], 36, 1);
  EXPECT_NEAR(top[1], 36, 1);
  EXPECT_NEAR(top[2], 112, 1);
  // The peak cell carries the white cross: the first cell of the peak block.
  EXPECT_EQ(picture.at<cv::Vec3b>(10, 10), cv::Vec3b(255, 255, 255));
}

TEST(MapColourBarTest, ScaleFromPeakDownAtTheRightEdge) {
  cv::Mat canvas(760, 800, CV_8UC3, cv::Scalar(90, 90, 90));
  DrawMapColourBar(canvas, 10, -23.4, true);
  const cv::Rect panel = MapColourBarPanel();
  // Inside the picture area, clear of the replay's 44-pixel title bar.
  EXPECT_GE(panel.y, 44);
  EXPECT_LE(panel.br().x, 800);
  EXPECT_LE(panel.br().y, 600);
  // Only the panel is drawn on.
  cv::Mat outside = canvas.clone();
  outside(panel).setTo(cv::Scalar(90, 90, 90));
  EXPECT_EQ(cv::norm(outside, cv::Mat(760, 800, CV_8UC3, cv::Scalar(90, 90, 90)), cv::NORM_INF), 0.0);
  // The bar: red at the top, blue at the bottom (its middle column).
  cv::Mat column = canvas(cv::Rect(780, panel.y, 1, panel.height));
  std::vector<cv::Vec3b> coloured;
  for (int y = 0; y < column.rows; ++y) {
    const cv::Vec3b c = column.at<cv::Vec3b>(y, 0);
    if (c != cv::Vec3b(0, 0, 0) && c != cv::Vec3b(90, 90, 90)) coloured.push_back(c);
  }
  ASSERT_GT(coloured.size(), 200u);
  EXPECT_GT(coloured.front()[2], 100);
  EXPECT_LT(coloured.front()[0], 20);
  EXPECT_GT(coloured.back()[0], 100);
  EXPECT_LT(coloured.back()[2], 20);
  // Labels left of the bar, near its top (0 dB, the dBFS) and its bottom.
  auto textPixels = [&](int y0, int y1) {
    cv::Mat band = canvas(cv::Rect(panel.x, y0, 765 - panel.x, y1 - y0)), mask;
    cv::inRange(band, cv::Scalar(100, 100, 100), cv::Scalar(255, 255, 255), mask);
    return cv::countNonZero(mask);
  };
  EXPECT_GT(textPixels(panel.y, panel.y + 40), 40);
  EXPECT_GT(textPixels(panel.br().y - 30, panel.br().y), 20);
  EXPECT_EQ(textPixels(panel.y + 40, panel.br().y - 40), 0);
}

// A map of levels has its peak's level under "0 dB"; a relative one says
// "relative" there and gives its peak direction's level on a third line,
// all within the panel.
TEST(MapColourBarTest, RelativeMapsSaySoAndGiveThePeakDirectionsLevel) {
  const cv::Rect panel = MapColourBarPanel();
  auto draw = [](bool levels) {
    cv::Mat canvas(760, 800, CV_8UC3, cv::Scalar(90, 90, 90));
    DrawMapColourBar(canvas, 10, -23.4, levels);
    return canvas;
  };
  const cv::Mat level = draw(true);
  const cv::Mat relative = draw(false);
  cv::Mat outside = relative.clone();
  outside(panel).setTo(cv::Scalar(90, 90, 90));
  EXPECT_EQ(cv::norm(outside, cv::Mat(760, 800, CV_8UC3, cv::Scalar(90, 90, 90)), cv::NORM_INF), 0.0);
  // The first line alike, the second different, the third only when relative.
  const cv::Rect first(panel.x, 55, 765 - panel.x, 17);
  const cv::Rect second(panel.x, 73, 765 - panel.x, 15);
  const cv::Rect third(panel.x, 89, 765 - panel.x, 15);
  EXPECT_EQ(cv::norm(level(first), relative(first), cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(level(second), relative(second), cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(level(third), cv::Mat(third.size(), CV_8UC3, cv::Scalar(90, 90, 90)), cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(relative(third), cv::Mat(third.size(), CV_8UC3, cv::Scalar(90, 90, 90)), cv::NORM_INF), 0.0);
}

}  // namespace
