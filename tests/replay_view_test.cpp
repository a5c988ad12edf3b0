#include "replay/replay_view.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "diag/format_into.h"
#include "imaging/decibel_map.h"
#include "imaging/render_map.h"

namespace {

const cv::Vec3b kHead(80, 220, 255);
const cv::Vec3b kMarker(0, 200, 255);

Clip MapClip() {
  Clip clip;
  clip.valid = true;
  clip.map = cv::Mat::zeros(30, 40, CV_32FC1);
  clip.map.at<float>(20, 30) = 1.0f;  // peak pixel (610, 410)
  clip.peakX = 610;
  clip.peakY = 410;
  clip.frameTimes = {-0.001, 0.0, 0.001};
  clip.frames.resize(3);
  return clip;
}

cv::Mat Grey() { return cv::Mat(600, 800, CV_8UC1, cv::Scalar(90)); }

cv::Mat Compose(const Clip& clip, double t, bool paused = false,
                const std::string& title = "REPLAY 1/10") {
  cv::Mat canvas;
  ComposeReplay(canvas, Grey(), clip, t, title, "status", "help", paused);
  return canvas;
}

// The picture area below the title bar, as a reference rendering gives it.
bool ShowsMap(const cv::Mat& canvas, const Clip& clip) {
  cv::Mat expected;
  cv::cvtColor(Grey(), expected, cv::COLOR_GRAY2BGR);
  RenderAcousticMap(expected, clip.map);
  // Rows 44..598: the thick play head reaches one row above the strip.
  cv::Rect below(0, 44, 800, 555);
  return cv::norm(canvas(below), expected(below), cv::NORM_INF) == 0.0;
}

TEST(ComposeReplayTest, MapFromFiveMillisecondsBeforeToATenthAfter) {
  const Clip clip = MapClip();
  struct Case {
    double t;
    bool map;
  };
  const Case cases[] = {{0.0, true},    {0.1, true},     {0.101, false},
                        {-0.005, true}, {-0.006, false}, {-0.5, false}};
  for (Case c : cases) {
    cv::Mat canvas = Compose(clip, c.t);
    ASSERT_EQ(canvas.size(), cv::Size(800, 760));
    EXPECT_EQ(ShowsMap(canvas, clip), c.map) << c.t;
    // Without the map, a cross marks the source: 10 pixels along its arm
    // (anti-aliased, so near the marker colour rather than on it).
    const cv::Vec3b arm = canvas.at<cv::Vec3b>(410, 610 + 10);
    EXPECT_EQ(cv::norm(cv::Vec3d(arm) - cv::Vec3d(kMarker)) < 40.0, !c.map) << c.t;
  }
}

// With the dB display the clip's map is drawn as one, and the colour bar,
// labelled with the level of its peak direction, stays for the whole replay.
TEST(ComposeReplayTest, DbDisplayAndColourBar) {
  Clip clip = MapClip();
  clip.level = -12.5;
  clip.peakLevel = -14.5;
  clip.map.at<float>(21, 30) = 0.6f;  // -2.2 dB beside the peak
  struct Case {
    double t;
    bool map;
  };
  for (Case c : {Case{0.0, true}, Case{0.3, false}}) {
    cv::Mat canvas;
    ComposeReplay(canvas, Grey(), clip, c.t, "REPLAY 1/10", "status", "help", false, 6);
    cv::Mat expected;
    cv::cvtColor(Grey(), expected, cv::COLOR_GRAY2BGR);
    if (c.map) {
      RenderDecibelMap(expected, clip.map, 6);
    } else {
      cv::drawMarker(expected, cv::Point(610, 410), cv::Scalar(0, 200, 255), cv::MARKER_CROSS, 30, 1,
                     cv::LINE_AA);
    }
    DrawMapColourBar(expected, 6, -14.5, false);
    const cv::Rect below(0, 44, 800, 555);
    EXPECT_EQ(cv::norm(canvas(below), expected(below), cv::NORM_INF), 0.0) << c.t;
  }
}

TEST(ComposeReplayTest, CaptionNumberIsPaddedToSixCharacters) {
  const Clip clip = MapClip();
  struct Case {
    double t;
    bool paused;
    const char* text;
  };
  const Case cases[] = {{0.0, false, "REPLAY 1/10   t =   +0.0 ms from the sound"},
                        {-0.2345, true, "REPLAY 1/10   t = -234.5 ms from the sound"}};
  for (Case c : cases) {
    cv::Mat canvas = Compose(clip, c.t, c.paused);
    cv::Mat bar(44, 800, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::putText(bar, c.text, cv::Point(12, 31), cv::FONT_HERSHEY_SIMPLEX, 0.85,
                cv::Scalar(80, 220, 255), 2, cv::LINE_AA);
    if (c.paused) {
      cv::putText(bar, "PAUSE", cv::Point(690, 31), cv::FONT_HERSHEY_SIMPLEX, 0.85,
                  cv::Scalar(255, 255, 255), 2, cv::LINE_AA);
    }
    EXPECT_EQ(cv::norm(canvas(cv::Rect(0, 0, 800, 44)), bar, cv::NORM_INF), 0.0) << c.text;
  }
}

TEST(ComposeReplayTest, PlayHeadFollowsT) {
  Clip clip = MapClip();
  struct Case {
    double t;
    int column;  // -1: outside the strip
  };
  for (Case c : {Case{-0.5, 0}, Case{0.0, 400}, Case{0.25, 600}, Case{0.5, -1}}) {
    cv::Mat canvas = Compose(clip, c.t);
    int found = -1;
    for (int x = 0; x < 800; ++x) {
      if (canvas.at<cv::Vec3b>(630, x) == kHead) {
        found = x;
        break;
      }
    }
    if (c.column < 0) {
      // Centred on column 800: at most the thick line's edge shows.
      EXPECT_TRUE(found == -1 || found == 799) << c.t << " " << found;
    } else {
      EXPECT_NEAR(found, c.column, 1) << c.t;
      EXPECT_EQ(canvas.at<cv::Vec3b>(630, c.column), kHead) << c.t;
    }
  }
}

TEST(ComposeReplayTest, NoVideoNoteWithoutFrames) {
  Clip clip = MapClip();
  cv::Mat with = Compose(clip, -0.3);
  clip.frameTimes.clear();
  clip.frames.clear();
  cv::Mat without = Compose(clip, -0.3);
  cv::Rect note(330, 270, 150, 40);
  EXPECT_EQ(cv::norm(with(note), cv::Mat(note.size(), CV_8UC3, cv::Scalar(90, 90, 90)), cv::NORM_INF), 0.0);
  cv::Mat grey;
  cv::inRange(without(note), cv::Scalar(180, 180, 180), cv::Scalar(180, 180, 180), grey);
  EXPECT_GT(cv::countNonZero(grey), 50);
}

// A clip's frames composed over a backdrop made once come out exactly as
// ComposeReplay draws them, wherever the play head crosses the strip's
// labels and the text lines: at every other column for the save job's lines, and
// every few columns for the other cases.
TEST(ComposeReplayOnPictureTest, SamePixelsAsComposeReplay) {
  struct Case {
    const char* name;
    std::string status;
    std::string help;
    int mapRangeDb;
    bool paused;
    bool frames;
    int step;
  };
  const std::string saveStatus = "INFINICAM GbE-2 1,000 fps + UMA-16   recorded 2024-01-05 09:03:07";
  const std::string saveHelp = "1,000 fps slow motion (30 fps playback = 1/33 speed)";
  const std::string longStatus =
      "a status line long enough to be broken in two  at its double space, far past the right edge "
      "of the canvas";
  const Case cases[] = {
      {"save job's lines", saveStatus, saveHelp, 0, false, true, 2},
      {"dB display, paused", saveStatus, saveHelp, 40, true, true, 11},
      {"two-line status", longStatus, saveHelp, 0, false, true, 11},
      {"no frames, empty lines", "", "", 0, false, false, 11},
  };
  Clip clip = MapClip();
  clip.level = -23.5;
  clip.waveMin.resize(800);
  clip.waveMax.resize(800);
  for (int k = 0; k < 800; ++k) {
    clip.waveMax[static_cast<std::size_t>(k)] = static_cast<float>(std::exp(-std::abs(k - 400) / 60.0));
    clip.waveMin[static_cast<std::size_t>(k)] = -0.5f * clip.waveMax[static_cast<std::size_t>(k)];
  }
  cv::Mat picture(600, 800, CV_8UC1);
  for (int r = 0; r < 600; ++r) {
    for (int c = 0; c < 800; ++c) picture.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>((r + 3 * c) % 256);
  }
  cv::Mat colour;
  cv::cvtColor(picture, colour, cv::COLOR_GRAY2BGR);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clip caseClip = clip;
    if (!c.frames) {
      caseClip.frames.clear();
      caseClip.frameTimes.clear();
    }
    ReplayBackdrop backdrop;
    MakeReplayBackdrop(backdrop, caseClip, c.status, c.help);
    cv::Mat expected;
    cv::Mat canvas(760, 800, CV_8UC3);
    int differing = 0;
    // Play head columns from beyond the left edge to beyond the right one;
    // the 1/3 px keeps t off the column boundaries.
    for (int x = -6; x <= 806 && differing < 3; x += c.step) {
      const double t = (x + 1.0 / 3.0) / 800.0 - 0.5;
      ComposeReplay(expected, picture, caseClip, t, "frame   7 / 1000", c.status, c.help, c.paused,
                    c.mapRangeDb);
      colour.copyTo(canvas(cv::Rect(0, 0, 800, 600)));
      ComposeReplayOnPicture(canvas, caseClip, t, "frame   7 / 1000", backdrop, c.paused,
                             c.mapRangeDb);
      const double worst = cv::norm(canvas, expected, cv::NORM_INF);
      EXPECT_EQ(worst, 0.0) << "play head at column " << x;
      if (worst != 0.0) ++differing;
    }
  }
}

cv::Mat Strip(const std::vector<float>& mins, const std::vector<float>& maxs) {
  cv::Mat image(100, 800, CV_8UC3, cv::Scalar(1, 2, 3));
  DrawWaveformStrip(image, cv::Rect(0, 0, 800, 100), mins, maxs, cv::Scalar(0, 255, 0));
  return image;
}

// Rows of column x drawn in the waveform colour.
std::pair<int, int> Span(const cv::Mat& image, int x) {
  int first = -1, last = -1;
  for (int y = 0; y < image.rows; ++y) {
    if (image.at<cv::Vec3b>(y, x) == cv::Vec3b(0, 255, 0)) {
      if (first < 0) first = y;
      last = y;
    }
  }
  return {first, last};
}

TEST(DrawWaveformStripTest, ColumnsClipAndRepeat) {
  // 800 entries: mid 50, amp 46.
  std::vector<float> mins(800, 0.0f), maxs(800, 0.0f);
  mins[10] = -0.5f;
  maxs[10] = 0.5f;   // 23 up, 23 down
  mins[20] = -3.0f;
  maxs[20] = 7.0f;   // clipped to the full 46
  cv::Mat image = Strip(mins, maxs);
  EXPECT_EQ(Span(image, 10), std::make_pair(27, 73));
  EXPECT_EQ(Span(image, 20), std::make_pair(4, 96));
  EXPECT_EQ(Span(image, 30), std::make_pair(50, 50));  // zeros: one pixel on the centre line

  // 200 entries cover 4 columns each.
  std::vector<float> m200(200, 0.0f), x200(200, 0.0f);
  x200[3] = 1.0f;
  image = Strip(m200, x200);
  for (int x = 12; x < 16; ++x) EXPECT_EQ(Span(image, x), std::make_pair(4, 50)) << x;
  EXPECT_EQ(Span(image, 11), std::make_pair(50, 50));
  EXPECT_EQ(Span(image, 16), std::make_pair(50, 50));
}

// The strip sets its columns' pixels itself rather than through cv::line:
// the same pixels as one line per column would give, also where the
// curves cross the centre, clip at the edges or lie in a strip that the
// image cuts off.
TEST(DrawWaveformStripTest, SamePixelsAsOneLinePerColumn) {
  std::vector<float> mins(200), maxs(200);
  for (int i = 0; i < 200; ++i) {
    const float a = 1.6f * std::sin(0.37f * static_cast<float>(i));
    const float b = 1.3f * std::cos(0.11f * static_cast<float>(i * i));
    mins[static_cast<std::size_t>(i)] = std::min(a, b);
    maxs[static_cast<std::size_t>(i)] = i % 7 == 0 ? std::min(a, b) - 0.2f : std::max(a, b);
  }
  const cv::Scalar colour(0, 255, 0);
  for (const cv::Rect& strip : {cv::Rect(0, 0, 800, 100), cv::Rect(-30, 40, 800, 100)}) {
    SCOPED_TRACE(strip.y);
    cv::Mat drawn(120, 780, CV_8UC3, cv::Scalar(1, 2, 3));
    DrawWaveformStrip(drawn, strip, mins, maxs, colour);
    // The reference: the strip as drawn with one cv::line per column.
    cv::Mat expected(120, 780, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::rectangle(expected, strip, cv::Scalar(36, 36, 36), cv::FILLED, cv::LINE_8);
    const int mid = strip.y + strip.height / 2;
    const int amp = strip.height / 2 - 4;
    cv::line(expected, cv::Point(strip.x, mid), cv::Point(strip.x + strip.width - 1, mid),
             cv::Scalar(70, 70, 70), 1, cv::LINE_8);
    for (int i = 0; i < strip.width; ++i) {
      const std::size_t j = static_cast<std::size_t>(i * 200 / strip.width);
      const int top = static_cast<int>(amp * std::clamp(maxs[j], -1.0f, 1.0f));
      const int bottom = static_cast<int>(amp * std::clamp(mins[j], -1.0f, 1.0f));
      cv::line(expected, cv::Point(strip.x + i, mid - top),
               cv::Point(strip.x + i, std::max(mid - top, mid - bottom)), colour, 1, cv::LINE_8);
    }
    EXPECT_EQ(cv::norm(drawn, expected, cv::NORM_INF), 0.0);
  }
}

TEST(DrawWaveformStripTest, EmptyListsDrawOnlyBackgroundAndCentreLine) {
  cv::Mat image = Strip({}, {});
  EXPECT_EQ(image.at<cv::Vec3b>(10, 400), cv::Vec3b(36, 36, 36));
  EXPECT_EQ(image.at<cv::Vec3b>(50, 400), cv::Vec3b(70, 70, 70));
  EXPECT_EQ(Span(image, 400), std::make_pair(-1, -1));
}

}  // namespace
