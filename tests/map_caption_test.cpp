#include "replay/map_caption.h"

#include <gtest/gtest.h>

#include <string>

#include <opencv2/imgproc.hpp>

#include "imaging/decibel_map.h"

namespace {

const cv::Scalar kGrey(60, 60, 60);

// Columns of `area` in `picture` that hold anything but the grey.
int MarkedPixels(const cv::Mat& picture, const cv::Rect& area) {
  cv::Mat grey(area.size(), CV_8UC3, kGrey);
  cv::Mat diff;
  cv::absdiff(picture(area), grey, diff);
  cv::Mat any;
  cv::transform(diff, any, cv::Matx13f(1, 1, 1));
  return cv::countNonZero(any);
}

// However long its texts, the caption stays inside the picture: nothing in
// the last columns, the first row or below its rows; and it is there.
TEST(MapCaptionTest, LongTextsStayInsideThePicture) {
  MapCaption base;
  base.file = "burst.raw";
  base.blockStart = 0.479;
  base.blockEnd = 0.522;
  base.fileSeconds = 1.0;
  base.level = -23.4;
  base.band = FrequencyBand{800, 10000};
  struct Case {
    const char* name;
    MapCaption caption;
  };
  MapCaption longName = base, longLine = base, both = base, hourLong = base;
  longName.file = std::string(180, 'W') + ".wav";
  longLine.method = "functional 12.50 s nu 64  " + std::string(60, 'M');
  both.file = longName.file;
  both.method = longLine.method;
  both.silence = true;
  hourLong.blockStart = 86399.999;
  hourLong.blockEnd = 86400.041;
  hourLong.fileSeconds = 86400.5;
  hourLong.level = -240.0;
  const Case cases[] = {{"short", base}, {"long name", longName}, {"long line", longLine},
                        {"both", both}, {"a day", hourLong}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat picture(600, 800, CV_8UC3, kGrey);
    DrawMapCaption(picture, c.caption);
    EXPECT_GT(MarkedPixels(picture, cv::Rect(0, 0, 800, kMapCaptionHeight)), 300);
    EXPECT_EQ(MarkedPixels(picture, cv::Rect(796, 0, 4, 600)), 0);
    EXPECT_EQ(MarkedPixels(picture, cv::Rect(0, 0, 800, 1)), 0);
    EXPECT_EQ(MarkedPixels(picture, cv::Rect(0, kMapCaptionHeight, 800, 600 - kMapCaptionHeight)), 0);
  }
}

// The file is named without its folder, whichever separator the path uses.
TEST(MapCaptionTest, FileIsNamedWithoutItsFolder) {
  MapCaption plain;
  plain.file = "clap.wav";
  cv::Mat expected(600, 800, CV_8UC3, kGrey);
  DrawMapCaption(expected, plain);
  for (const char* path : {"/home/me/recordings/clap.wav", "C:\\Users\\me\\clap.wav", "rec/x\\clap.wav"}) {
    MapCaption c = plain;
    c.file = path;
    cv::Mat picture(600, 800, CV_8UC3, kGrey);
    DrawMapCaption(picture, c);
    EXPECT_EQ(cv::norm(picture, expected, cv::NORM_INF), 0.0) << path;
  }
  MapCaption other = plain;
  other.file = "/home/me/recordings/knock.wav";
  cv::Mat picture(600, 800, CV_8UC3, kGrey);
  DrawMapCaption(picture, other);
  EXPECT_GT(cv::norm(picture, expected, cv::NORM_INF), 100.0);
}

// The dB display's colour bar is drawn with or without a map (a silent
// file's flat map has none), and only with a range.
TEST(MapDisplayTest, ColourBarOnlyWithARange) {
  cv::Mat map(30, 40, CV_32FC1, cv::Scalar(0.1f));
  map.at<float>(22, 30) = 1.0f;
  for (int range : {0, 3, 20}) {
    for (bool withMap : {false, true}) {
      SCOPED_TRACE(std::to_string(range) + (withMap ? " with a map" : " without"));
      cv::Mat picture(600, 800, CV_8UC3, kGrey);
      DrawMapDisplay(picture, withMap ? map : cv::Mat(), range, -30.0, false);
      const int bar = MarkedPixels(picture, MapColourBarPanel());
      if (range > 0) {
        EXPECT_GT(bar, 16 * 240);
      } else {
        EXPECT_EQ(bar, 0);
      }
      // The map where one is given: around its peak at pixel (610, 450).
      EXPECT_EQ(MarkedPixels(picture, cv::Rect(560, 420, 100, 60)) > 0, withMap);
    }
  }
}

}  // namespace
