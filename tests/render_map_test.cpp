#include "imaging/render_map.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "imaging/acoustic_map.h"
#include "imaging/decibel_map.h"

namespace {

cv::Mat Picture() {
  cv::Mat p(600, 800, CV_8UC3);
  cv::randu(p, 0, 256);
  return p;
}

// Pixels that differ between two pictures, as a mask.
cv::Mat Changed(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  cv::Mat grey;
  cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
  return grey > 0;
}

TEST(RenderAcousticMapTest, SingleCornerCellColoursOnlyThatCorner) {
  cv::Mat map = cv::Mat::zeros(30, 40, CV_32FC1);
  map.at<float>(29, 39) = 1.0f;
  const cv::Mat before = Picture();
  cv::Mat picture = before.clone();
  RenderAcousticMap(picture, map);

  cv::Mat changed = Changed(before, picture);
  cv::Rect box = cv::boundingRect(changed);
  // The overlay and the 40-pixel cross stay near the corner cell.
  EXPECT_GE(box.x, 740);
  EXPECT_GE(box.y, 540);
  // The cross is white at its centre (790, 590) and along its arms.
  EXPECT_EQ(picture.at<cv::Vec3b>(590, 790), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(picture.at<cv::Vec3b>(590, 775), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(picture.at<cv::Vec3b>(575, 790), cv::Vec3b(255, 255, 255));
}

// A flat map has no source: the picture stays as it was, with no cross on
// the first cell, whatever the map's value.
TEST(RenderAcousticMapTest, FlatMapLeavesThePictureAsItIs) {
  for (float value : {0.7f, 0.0f, 1e-30f, 1e30f}) {
    cv::Mat map(30, 40, CV_32FC1, cv::Scalar(value));
    const cv::Mat before = Picture();
    cv::Mat picture = before.clone();
    RenderAcousticMap(picture, map);
    EXPECT_EQ(cv::norm(picture, before, cv::NORM_INF), 0.0) << value;
    RenderDecibelMap(picture, map, 10);
    EXPECT_EQ(cv::norm(picture, before, cv::NORM_INF), 0.0) << value;
  }
}

TEST(RenderAcousticMapTest, OnlyTheMapsShapeMatters) {
  cv::Mat map(30, 40, CV_32FC1);
  cv::randu(map, 0.0f, 1.0f);
  map.at<float>(12, 17) = 3.0f;
  const cv::Mat before = Picture();
  cv::Mat a = before.clone();
  RenderAcousticMap(a, map);
  struct Case {
    double scale;
    double offset;
  };
  for (Case c : {Case{4.0, 0.0}, Case{0.01, 0.0}, Case{1.0, 5.0}}) {
    cv::Mat b = before.clone();
    RenderAcousticMap(b, map * c.scale + c.offset);
    // Floating-point error may move a truncated channel by one step.
    EXPECT_LE(cv::norm(a, b, cv::NORM_INF), 1.0) << c.scale << " " << c.offset;
  }
}

TEST(RenderAcousticMapTest, PeakPixelBlendsSixTenthsOfJetTop) {
  // In the middle of a wide plateau of 1s the bicubic scale-up is exactly 1.
  cv::Mat map = cv::Mat::zeros(30, 40, CV_32FC1);
  map(cv::Rect(10, 10, 12, 10)).setTo(1.0f);
  cv::Mat picture(600, 800, CV_8UC3, cv::Scalar(100, 150, 200));
  RenderAcousticMap(picture, map);
  cv::Mat top(1, 1, CV_8UC1, cv::Scalar(255));
  cv::Mat jet;
  cv::applyColorMap(top, jet, cv::COLORMAP_JET);
  const cv::Vec3b c = jet.at<cv::Vec3b>(0, 0);
  const cv::Vec3b base(100, 150, 200);
  cv::Vec3b expected;
  for (int ch = 0; ch < 3; ++ch) {
    expected[ch] = static_cast<unsigned char>(base[ch] * (1.0f - 0.6f) + c[ch] * 0.6f);
  }
  // (330, 290) lies inside the plateau, away from the cross at (210, 210).
  EXPECT_EQ(picture.at<cv::Vec3b>(290, 330), expected);
}

TEST(RenderAcousticMapTest, DrawsIntoARegionOfALargerCanvas) {
  cv::Mat canvas(760, 800, CV_8UC3, cv::Scalar(20, 20, 20));
  cv::Mat region = canvas(cv::Rect(0, 0, 800, 600));
  cv::Mat map = cv::Mat::zeros(30, 40, CV_32FC1);
  map.at<float>(29, 20) = 1.0f;
  RenderAcousticMap(region, map);
  // Below the region nothing changes.
  cv::Mat below = canvas(cv::Rect(0, 600, 800, 160));
  EXPECT_EQ(cv::countNonZero(cv::Mat(below != 20).reshape(1)), 0);
  EXPECT_EQ(canvas.at<cv::Vec3b>(590, 410), cv::Vec3b(255, 255, 255));
}

// The colouring of a map is kept for the next drawing of the same map:
// a map that changed, even in place in the same matrix, is coloured afresh,
// and drawing an earlier map again gives the same picture as before.
TEST(RenderAcousticMapTest, EachMapDrawnAsItIsNow) {
  const cv::Mat before = Picture();
  auto draw = [&before](const cv::Mat& map) {
    cv::Mat picture = before.clone();
    RenderAcousticMap(picture, map);
    return picture;
  };
  cv::Mat map = cv::Mat::zeros(30, 40, CV_32FC1);
  map.at<float>(5, 7) = 1.0f;
  const cv::Mat first = draw(map);
  EXPECT_EQ(cv::norm(draw(map), first, cv::NORM_INF), 0.0);

  map.at<float>(5, 7) = 0.0f;
  map.at<float>(20, 30) = 1.0f;  // the same matrix, another peak
  const cv::Mat second = draw(map);
  EXPECT_GT(cv::countNonZero(Changed(first, second)), 1000);
  EXPECT_EQ(second.at<cv::Vec3b>(410, 610), cv::Vec3b(255, 255, 255));  // the cross moved
  EXPECT_EQ(cv::countNonZero(Changed(before, second)(cv::Rect(0, 0, 300, 250))), 0);

  // The first map again, this time in a region of a larger matrix.
  cv::Mat larger = cv::Mat::zeros(40, 50, CV_32FC1);
  cv::Mat region = larger(cv::Rect(3, 4, 40, 30));
  region.at<float>(5, 7) = 1.0f;
  EXPECT_EQ(cv::norm(draw(region), first, cv::NORM_INF), 0.0);
  region.at<float>(5, 7) = 0.0f;
  region.at<float>(20, 30) = 1.0f;
  EXPECT_EQ(cv::norm(draw(region), second, cv::NORM_INF), 0.0);
}

}  // namespace
