// Every text of the live view, the replay view and the saved video's
// captions ends inside the canvas, at the longest values it can show.
#include "replay/canvas_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/live_loop.h"
#include "app/live_view.h"
#include "app/replay_control.h"
#include "diag/format_into.h"
#include "replay/replay_view.h"

namespace {

int LineBottom(const TextLayout& layout, int i, int thickness) {
  int baseline = 0;
  cv::getTextSize(layout.lines[i], cv::FONT_HERSHEY_SIMPLEX, layout.scale, thickness, &baseline);
  return layout.at[i].y + baseline;
}

TEST(FitCanvasTextTest, KeepsShortTextsShrinksThenBreaksLongOnes) {
  struct Case {
    const char* what;
    std::string text;
    cv::Point at;
    double scale;
    int lines;  // 1 or 2
    bool smaller;
  };
  const std::string longHelp =
      "Space: pause  Left/Right: 1 ms  1-5: speed (1x 1/10 1/30 1/100 1/1000)  S: save video  "
      "N/Enter: next recording  , .: offset  B: band  D: dynamic range  X: some more keys";
  const Case cases[] = {
      {"short", "sound (last 1 s)", {4, 614}, 0.4, 1, false},
      {"ends just inside", "PAUSE", {690, 31}, 0.85, 1, false},
      {"a little too long",
       "-120.0 dBFS  threshold -100  smooth 0.95  mirror 1 flip 1  auto replay OFF",
       {324, 728},
       0.45,
       1,
       true},
      // Two lines come smaller, so that they take about the room of one.
      {"two lines' worth", longHelp, {10, 752}, 0.42, 2, true},
      {"a path without double spaces",
       "saved: /home/operator/acoustic/very/long/folder/names/for/the/program/build/of/the/"
       "acoustic/camera/with/more/folders/below/it/recordings/Tavrisk_20261214_010203_2.mp4",
       {10, 728},
       0.5,
       2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TextLayout layout = FitCanvasText(c.text, c.at, c.scale, 1);
    ASSERT_EQ(layout.lineCount, c.lines);
    EXPECT_EQ(layout.scale < c.scale, c.smaller) << layout.scale;
    EXPECT_GE(layout.scale, kSmallestTextScale);
    std::string joined;
    for (int i = 0; i < layout.lineCount; ++i) {
      EXPECT_LE(TextEnd(layout.lines[i], layout.at[i].x, layout.scale, 1), kTextRightLimit)
          << layout.lines[i];
      EXPECT_EQ(layout.at[i].x, c.at.x);
      EXPECT_LT(LineBottom(layout, i, 1), kCanvasHeight);
      joined += layout.lines[i];
    }
    if (c.lines == 1) {
      EXPECT_EQ(layout.lines[0], c.text);
      EXPECT_EQ(layout.at[0], c.at);
    } else {
      // Nothing lost but the spaces at the break; the lines stack around
      // the original baseline without touching.
      std::string squeezed;
      for (char ch : c.text) {
        if (ch != ' ') squeezed += ch;
      }
      std::string joinedSqueezed;
      for (char ch : joined) {
        if (ch != ' ') joinedSqueezed += ch;
      }
      EXPECT_EQ(joinedSqueezed, squeezed);
      EXPECT_LT(layout.at[0].y, c.at.y);
      EXPECT_GE(layout.at[1].y, c.at.y - 2);
      int baseline = 0;
      const cv::Size tall =
          cv::getTextSize(layout.lines[1], cv::FONT_HERSHEY_SIMPLEX, layout.scale, 1, &baseline);
      EXPECT_LE(LineBottom(layout, 0, 1), layout.at[1].y - tall.height + 1);
    }
  }
  // The help line breaks at a double space, between two of its items.
  const TextLayout help = FitCanvasText(longHelp, {10, 752}, 0.42, 1);
  EXPECT_NE(longHelp.find(help.lines[0] + "  " + help.lines[1]), std::string::npos);
}

// The canvas columns right of the limit, row by row, hold only what lies
// under the texts there: the picture, the title bar, the strip and the text
// area's background. Any text pixel there is a text that runs off.
void ExpectRightEdgeClear(const cv::Mat& canvas, int pictureGrey, bool titleBar,
                          const std::string& what) {
  int offending = 0;
  for (int y = 0; y < kCanvasHeight; ++y) {
    cv::Vec3b expected;
    if (titleBar && y < 44) {
      expected = cv::Vec3b(0, 0, 0);
    } else if (y < 600) {
      expected = cv::Vec3b(pictureGrey, pictureGrey, pictureGrey);
    } else if (y < 700) {
      expected = y == 650 ? cv::Vec3b(70, 70, 70) : cv::Vec3b(36, 36, 36);
    } else {
      expected = cv::Vec3b(24, 24, 24);
    }
    for (int x = kTextRightLimit + 1; x < kCanvasWidth; ++x) {
      if (canvas.at<cv::Vec3b>(y, x) != expected && offending++ < 5) {
        ADD_FAILURE() << what << ": pixel (" << x << ", " << y << ") is "
                      << canvas.at<cv::Vec3b>(y, x) << ", not " << expected;
      }
    }
  }
  EXPECT_EQ(offending, 0) << what;
}

TEST(CanvasTextTest, LiveViewTextsEndInsideTheCanvasAtTheirLongestValues) {
  for (bool autoReplay : {false, true}) {
    LiveViewState s;  // no devices: both messages show
    s.triggerPending = true;
    s.autoReplay = autoReplay;
    s.mirror = true;
    s.flip = true;
    s.level = -120.0;
    s.threshold = -100.0;
    s.smoothing = 0.95;
    cv::Mat canvas(kCanvasHeight, kCanvasWidth, CV_8UC3, cv::Scalar(24, 24, 24));
    canvas(cv::Rect(0, 0, 800, 600)).setTo(cv::Scalar(40, 40, 40));
    const std::vector<float> none;
    DrawLiveView(canvas, s, cv::Mat(), none, none);
    ExpectRightEdgeClear(canvas, 40, false, autoReplay ? "live, auto replay ON" : "live, OFF");
  }
}

Clip MarkerClip() {
  Clip clip;
  clip.valid = true;
  clip.peakX = 100;  // the marker stays away from the right edge
  clip.peakY = 300;
  return clip;  // no frames: "no video" shows too
}

TEST(CanvasTextTest, ReplayViewTextsEndInsideTheCanvasAtEverySpeed) {
  const Clip clip = MarkerClip();
  const cv::Mat picture(600, 800, CV_8UC1, cv::Scalar(40));
  const std::string statuses[] = {
      "frame 1006 / 1006   video offset -1000 ms   sound -120.0 dBFS",
      "saving ... 1006 / 1006 frames",
      "saved: /home/operator/acoustic-camera/tavrisk/build/recordings/"
      "Tavrisk_20261231_235959_12.mp4",
  };
  for (const ReplaySpeed& speed : kReplaySpeedTable) {
    for (const std::string& status : statuses) {
      for (bool paused : {false, true}) {
        cv::Mat canvas;
        // At -0.5 s the play head lies at the strip's left end.
        ComposeReplay(canvas, picture, clip, -0.5, std::string("REPLAY ") + speed.label, status,
                      kReplayHelp, paused);
        ExpectRightEdgeClear(canvas, 40, true, std::string("replay ") + speed.label + ", " + status);
        if (paused) {
          // The caption (yellow: more green than blue) stays clear of the
          // white "PAUSE" from x 690 on.
          int under = 0;
          for (int y = 0; y < 44; ++y) {
            for (int x = 686; x < kCanvasWidth; ++x) {
              const cv::Vec3b p = canvas.at<cv::Vec3b>(y, x);
              if (p[1] > p[0] + 20) ++under;
            }
          }
          EXPECT_EQ(under, 0) << "caption under PAUSE at " << speed.label;
        }
      }
    }
  }
}

TEST(CanvasTextTest, SavedVideoCaptionsEndInsideTheCanvas) {
  // The save job's captions as it composes them (its own test checks the
  // video against this composition).
  const Clip clip = MarkerClip();
  const cv::Mat picture(600, 800, CV_8UC1, cv::Scalar(40));
  char title[64];
  FormatInto(title, "frame %4d / %d", 1006, 1006);
  cv::Mat canvas;
  ComposeReplay(canvas, picture, clip, -0.5, title,
                "INFINICAM GbE-2 1,000 fps + UMA-16   recorded 2026-12-31 23:59:59",
                "1,000 fps slow motion (30 fps playback = 1/33 speed)", false);
  ExpectRightEdgeClear(canvas, 40, true, "saved video");
}

}  // namespace
