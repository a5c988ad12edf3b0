#include "app/live_view.h"

#include <gtest/gtest.h>

#include "app/replay_control.h"
#include "imaging/decibel_map.h"
#include "imaging/render_map.h"
#include "replay/canvas_text.h"

#include <opencv2/imgproc.hpp>

namespace {

TEST(MeterTest, MarkAndBar) {
  struct Case {
    double dbfs;
    int mark;
    int bar;
  };
  const Case cases[] = {{-120, 10, 0}, {-90, 10, 0}, {-55, 160, 150}, {-20, 310, 300}, {0, 310, 300}};
  for (Case c : cases) {
    EXPECT_EQ(MeterMarkX(c.dbfs), c.mark) << c.dbfs;
    EXPECT_EQ(MeterBarWidth(c.dbfs), c.bar) << c.dbfs;
  }
}

cv::Mat Canvas() { return cv::Mat(760, 800, CV_8UC3, cv::Scalar(40, 40, 40)); }

TEST(DrawLiveViewTest, MapOnlyStrictlyAboveTheThreshold) {
  cv::Mat map = cv::Mat::zeros(30, 40, CV_32FC1);
  map.at<float>(10, 10) = 1.0f;
  std::vector<float> low(200, 0.0f), high(200, 0.0f);
  struct Case {
    double level;
    bool drawn;
  };
  for (Case c : {Case{-55.0, false}, Case{-54.99, true}}) {
    LiveViewState s;
    s.audioOk = true;
    s.cameraOk = true;
    s.level = c.level;
    s.threshold = -55.0;
    cv::Mat canvas = Canvas();
    EXPECT_EQ(DrawLiveView(canvas, s, map, low, high), c.drawn);
    // The meter bar's colour tells whether the map is shown.
    const cv::Vec3b bar = canvas.at<cv::Vec3b>(720, 20);
    EXPECT_EQ(bar, c.drawn ? cv::Vec3b(60, 200, 255) : cv::Vec3b(140, 140, 140)) << c.level;
    // Around the peak cell (210, 210) the picture is coloured only with the map.
    EXPECT_EQ(canvas.at<cv::Vec3b>(215, 215) != cv::Vec3b(40, 40, 40), c.drawn) << c.level;
  }
}

TEST(DrawLiveViewTest, DeviceMessagesAndEmptyMeter) {
  LiveViewState s;  // no audio, no camera, level -120
  cv::Mat canvas = Canvas();
  std::vector<float> flat(200, 0.0f);
  EXPECT_FALSE(DrawLiveView(canvas, s, cv::Mat(), flat, flat));
  auto greyText = [&](int y0) {
    cv::Mat band = canvas(cv::Rect(220, y0, 400, 30)), mask;
    cv::inRange(band, cv::Scalar(180, 180, 180), cv::Scalar(180, 180, 180), mask);
    return cv::countNonZero(mask);
  };
  EXPECT_GT(greyText(275), 100);  // "GbE-2 is not connected" at baseline 300
  EXPECT_GT(greyText(315), 100);  // "UMA-16 is not connected" at baseline 340
  EXPECT_EQ(canvas.at<cv::Vec3b>(720, 12), cv::Vec3b(60, 60, 60));  // empty bar
  EXPECT_EQ(canvas.at<cv::Vec3b>(720, 160), cv::Vec3b(60, 60, 255));  // mark at -55
}

// A camera that is there but refused a setting says what it refused, in
// place of "not connected".
TEST(DrawLiveViewTest, ARefusedCameraSaysWhatItRefused) {
  LiveViewState s;
  s.audioOk = true;
  s.cameraRefusal = "GbE-2 refused shutter 500 (code -2)";
  std::vector<float> flat(200, 0.0f);
  cv::Mat canvas = Canvas();
  DrawLiveView(canvas, s, cv::Mat(), flat, flat);
  cv::Mat expected = Canvas();
  DrawCanvasText(expected, s.cameraRefusal, cv::Point(220, 300), 1.0, cv::Scalar(180, 180, 180), 2);
  const cv::Rect line(0, 250, 800, 70);
  EXPECT_EQ(cv::norm(canvas(line), expected(line), cv::NORM_INF), 0.0);
}

// Key D's display: the dB map and the colour bar, or today's map without a
// bar; the bar labels the level of the map's peak direction.
TEST(DrawLiveViewTest, MapDisplayAndColourBar) {
  cv::Mat map(30, 40, CV_32FC1);
  cv::randu(map, 0.0f, 0.2f);
  map.at<float>(8, 12) = 1.0f;
  std::vector<float> flat(200, 0.0f);
  const cv::Rect panel = MapColourBarPanel();
  for (int range : {0, 3, 20}) {
    LiveViewState s;
    s.audioOk = true;
    s.cameraOk = true;
    s.level = -30.0;
    s.peakLevel = -33.0;
    s.mapRangeDb = range;
    cv::Mat canvas = Canvas();
    ASSERT_TRUE(DrawLiveView(canvas, s, map, flat, flat));

    cv::Mat expected = Canvas();
    cv::Mat area = expected(cv::Rect(0, 0, 800, 600));
    if (range > 0) {
      RenderDecibelMap(area, map, range);
      DrawMapColourBar(expected, range, -33.0, false);
    } else {
      RenderAcousticMap(area, map);
    }
    // The picture area, above the trigger's and devices' messages' rows
    // (none here), is exactly the chosen rendering, bar included.
    const cv::Rect picture(0, 0, 800, 600);
    EXPECT_EQ(cv::norm(canvas(picture), expected(picture), cv::NORM_INF), 0.0) << range;
    // The bar's top is dark red only with the dB display (the map's own
    // colours stay away from the picture's top right corner here).
    const cv::Vec3b top = canvas.at<cv::Vec3b>(panel.y + 12, 780);
    EXPECT_EQ(top[2] > 100 && top[0] < 40 && top[1] < 40, range > 0) << range;
  }
}

// The status line names the band only when it is not the full band, and
// the map method only when it is not srp-phat, so the default line reads as
// before.
TEST(DrawLiveViewTest, StatusNamesANarrowBandAndTheMapMethod) {
  struct Case {
    FrequencyBand band;
    const char* text;
    const char* method = "";
  };
  const Case cases[] = {
      {{800, 10000}, "-40.0 dBFS  threshold -55  smooth 0.60  mirror 0 flip 0  auto replay ON"},
      {{800, 2000}, "-40.0 dBFS  threshold -55  smooth 0.60  mirror 0 flip 0  auto replay ON  800-2000 Hz"},
      {{800, 2000}, "-40.0 dBFS  threshold -55  smooth 0.60  mirror 0 flip 0  auto replay ON  800-2000 Hz  "
                    "functional 0.35 s nu 16", "functional 0.35 s nu 16"},
      {{800, 10000}, "-40.0 dBFS  threshold -55  smooth 0.60  mirror 0 flip 0  auto replay ON  steady 0.35 s",
       "steady 0.35 s"},
  };
  std::vector<float> flat(200, 0.0f);
  const cv::Rect status(324, 712, 476, 24);
  for (const Case& c : cases) {
    LiveViewState s;
    s.audioOk = true;
    s.cameraOk = true;
    s.level = -40.0;
    s.band = c.band;
    s.method = c.method;
    cv::Mat canvas = Canvas();
    DrawLiveView(canvas, s, cv::Mat(), flat, flat);
    cv::Mat expected = Canvas();
    DrawCanvasText(expected, c.text, cv::Point(324, 728), 0.45, cv::Scalar(220, 220, 220), 1);
    EXPECT_EQ(cv::norm(canvas(status), expected(status), cv::NORM_INF), 0.0) << c.text;
  }
}

TEST(WaveformCurvesTest, ScaleFollowsLoudSignalsAndDecaysOnSilence) {
  float mins[200] = {}, maxs[200] = {};
  float scale = 0.02f;
  std::vector<float> low, high;
  WaveformCurves(mins, maxs, scale, low, high);
  EXPECT_FLOAT_EQ(scale, 0.0196f);
  for (int i = 0; i < 500; ++i) WaveformCurves(mins, maxs, scale, low, high);
  EXPECT_FLOAT_EQ(scale, 0.002f);

  maxs[150] = 0.3f;
  mins[150] = -0.1f;
  WaveformCurves(mins, maxs, scale, low, high);
  // centre = (0.3 - 0.1) / 2 / 200 = 0.0005; the scale jumps to the deviation.
  EXPECT_NEAR(scale, 0.3f - 0.0005f, 1e-6);
  EXPECT_NEAR(high[150], 1.0f, 1e-6);
  EXPECT_NEAR(low[0], -0.0005f / scale, 1e-6);
}

TEST(ReplayClockTest, PositionLoopsAndDropsTheOvershoot) {
  EXPECT_DOUBLE_EQ(AdvancePosition(-0.5, 1.0, 0.1), -0.4);
  EXPECT_DOUBLE_EQ(AdvancePosition(0.4996, 0.0008, 1.0), -0.5);
  EXPECT_DOUBLE_EQ(AdvancePosition(0.5, 0.0, 1.0), 0.5);
  EXPECT_STREQ(kReplaySpeedTable[2].label, "1/30");
}

TEST(ChooseFrameTest, NearestFrameLaterOnATie) {
  const std::vector<double> times = {-0.003, -0.002, -0.001, 0.0, 0.001, 0.002};
  struct Case {
    double q;
    int index;
  };
  const Case cases[] = {{-0.005, 0}, {-0.0015, 2}, {-0.0014, 2}, {-0.0016, 1},
                        {0.0004, 3}, {0.0006, 4},  {0.009, 5}};
  for (Case c : cases) EXPECT_EQ(ChooseFrame(times, c.q), c.index) << c.q;
  EXPECT_EQ(ChooseFrame({}, 0.0), -1);
  // An offset of +5 ms shows, at position 0, the frame nearest to -5 ms.
  EXPECT_EQ(ChooseFrame({-0.006, -0.005, -0.004, 0.0}, 0.0 - 5.0 / 1000.0), 1);
}

}  // namespace
