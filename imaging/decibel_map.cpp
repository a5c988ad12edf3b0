#include "imaging/decibel_map.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "diag/format_into.h"
#include "imaging/acoustic_map.h"

namespace {

constexpr float kOpacity = 0.6f;

// The bar: 16 x 240 pixels 12 pixels in from the right edge, below the
// replay's 44-pixel title bar; the labels left of it, right-aligned.
constexpr int kBarX = 772;
constexpr int kBarY = 60;
constexpr int kBarWidth = 16;
constexpr int kBarHeight = 240;
constexpr int kPanelX = 640;
constexpr int kPanelY = 50;
constexpr double kLabelScale = 0.4;
const cv::Scalar kLabelColour(230, 230, 230);

// JET colours of the 256 grey levels, made once.
const cv::Mat& JetTable() {
  static const cv::Mat table = [] {
    cv::Mat ramp(1, 256, CV_8UC1);
    for (int i = 0; i < 256; ++i) ramp.at<unsigned char>(0, i) = static_cast<unsigned char>(i);
    cv::Mat colours;
    cv::applyColorMap(ramp, colours, cv::COLORMAP_JET);
    return colours;
  }();
  return table;
}

cv::Vec3b JetColour(float t) {
  const int i = static_cast<int>(std::lround(std::min(std::max(t, 0.0f), 1.0f) * 255.0f));
  return JetTable().at<cv::Vec3b>(0, i);
}

// Light text with a dark rim, readable over any picture without hiding it
// behind a panel.
void RightAlignedText(cv::Mat& canvas, const char* text, int right, int baseline) {
  int base = 0;
  const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, kLabelScale, 1, &base);
  const cv::Point at(right - size.width, baseline);
  cv::putText(canvas, text, at, cv::FONT_HERSHEY_SIMPLEX, kLabelScale, cv::Scalar(0, 0, 0), 3, cv::LINE_AA);
  cv::putText(canvas, text, at, cv::FONT_HERSHEY_SIMPLEX, kLabelScale, kLabelColour, 1, cv::LINE_AA);
}

}  // namespace

cv::Mat MapDecibels(const cv::Mat& map) {
  double hi = 0.0;
  cv::minMaxLoc(map, nullptr, &hi);
  cv::Mat db(map.size(), CV_32FC1, cv::Scalar(kSilentDb));
  if (!(hi > 0.0)) return db;
  for (int r = 0; r < map.rows; ++r) {
    const float* m = map.ptr<float>(r);
    float* o = db.ptr<float>(r);
    for (int c = 0; c < map.cols; ++c) {
      if (m[c] > 0.0f) o[c] = std::max(kSilentDb, static_cast<float>(10.0 * std::log10(m[c] / hi)));
    }
  }
  return db;
}

void RenderDecibelMap(cv::Mat& picture, const cv::Mat& map, int rangeDb) {
  cv::Point peak;
  double lo = 0.0;
  double hi = 0.0;
  cv::minMaxLoc(map, &lo, &hi, nullptr, &peak);
  // A flat map has no source: nothing is drawn.
  if (!(hi > lo)) return;
  const cv::Mat db = MapDecibels(map);
  // Per thread, like RenderAcousticMap's scratch: made once, reused.
  thread_local cv::Mat up;
  cv::resize(db, up, cv::Size(kPictureWidth, kPictureHeight), 0, 0, cv::INTER_LINEAR);

  const float range = static_cast<float>(rangeDb);
  for (int y = 0; y < kPictureHeight; ++y) {
    const float* u = up.ptr<float>(y);
    cv::Vec3b* p = picture.ptr<cv::Vec3b>(y);
    for (int x = 0; x < kPictureWidth; ++x) {
      if (u[x] < -range) continue;  // below the range: transparent
      const cv::Vec3b c = JetColour((u[x] + range) / range);
      for (int ch = 0; ch < 3; ++ch) {
        p[x][ch] = static_cast<unsigned char>(p[x][ch] * (1.0f - kOpacity) + c[ch] * kOpacity);
      }
    }
  }
  cv::drawMarker(picture, MapCellToPixel(peak.x, peak.y), cv::Scalar(255, 255, 255),
                 cv::MARKER_CROSS, 40, 2, cv::LINE_AA);
}

cv::Rect MapColourBarPanel() {
  return cv::Rect(kPanelX, kPanelY, kPictureWidth - 4 - kPanelX, kBarHeight + 2 * (kBarY - kPanelY));
}

void DrawMapColourBar(cv::Mat& canvas, int rangeDb, double peakDbfs, bool levels) {
  for (int i = 0; i < kBarHeight; ++i) {
    // Row i stands for the level at its middle: the top row nearly 0 dB.
    const float t = 1.0f - (i + 0.5f) / kBarHeight;
    const cv::Vec3b c = JetColour(t);
    cv::line(canvas, cv::Point(kBarX, kBarY + i), cv::Point(kBarX + kBarWidth - 1, kBarY + i),
             cv::Scalar(c[0], c[1], c[2]), 1, cv::LINE_8);
  }
  cv::rectangle(canvas, cv::Rect(kBarX - 1, kBarY - 1, kBarWidth + 2, kBarHeight + 2),
                cv::Scalar(0, 0, 0), 1, cv::LINE_8);
  char text[64];
  const int right = kBarX - 6;
  RightAlignedText(canvas, "0 dB", right, kBarY + 9);
  if (levels) {
    FormatInto(text, "%.1f dBFS", peakDbfs);
    RightAlignedText(canvas, text, right, kBarY + 25);
  } else {
    RightAlignedText(canvas, "relative", right, kBarY + 25);
    FormatInto(text, "peak %.1f dBFS", peakDbfs);
    RightAlignedText(canvas, text, right, kBarY + 41);
  }
  FormatInto(text, "-%d dB", rangeDb);
  RightAlignedText(canvas, text, right, kBarY + kBarHeight);
}
