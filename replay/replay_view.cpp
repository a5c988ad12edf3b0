#include "replay/replay_view.h"

#include <algorithm>
#include <cstdint>

#include <opencv2/imgproc.hpp>

#include "diag/format_into.h"
#include "imaging/decibel_map.h"
#include "imaging/render_map.h"
#include "replay/canvas_text.h"

namespace {

// Every text ends inside the canvas, however long its values make it.
void Text(cv::Mat& image, const std::string& text, cv::Point at, double scale,
          const cv::Scalar& colour, int thickness, int rightLimit = kTextRightLimit) {
  DrawCanvasText(image, text, at, scale, colour, thickness, rightLimit);
}

constexpr int kPauseX = 690;
// Room kept between the caption and "PAUSE".
constexpr int kPauseGap = 8;

}  // namespace

void DrawWaveformStrip(cv::Mat& image, const cv::Rect& strip, const std::vector<float>& minima,
                       const std::vector<float>& maxima, const cv::Scalar& colour) {
  cv::rectangle(image, strip, cv::Scalar(36, 36, 36), cv::FILLED, cv::LINE_8);
  const int mid = strip.y + strip.height / 2;
  const int amp = strip.height / 2 - 4;
  cv::line(image, cv::Point(strip.x, mid), cv::Point(strip.x + strip.width - 1, mid),
           cv::Scalar(70, 70, 70), 1, cv::LINE_8);
  if (minima.empty()) return;
  const int n = static_cast<int>(std::min(minima.size(), maxima.size()));
  // One vertical line per column, set pixel by pixel: the same pixels as
  // cv::line draws, at a fraction of the cost of 800 calls to it per frame.
  const bool direct = image.type() == CV_8UC3;
  const cv::Vec3b pixel(cv::saturate_cast<std::uint8_t>(colour[0]),
                        cv::saturate_cast<std::uint8_t>(colour[1]),
                        cv::saturate_cast<std::uint8_t>(colour[2]));
  for (int i = 0; i < strip.width; ++i) {
    const int j = i * n / strip.width;
    const int top = static_cast<int>(amp * std::clamp(maxima[j], -1.0f, 1.0f));
    const int bottom = static_cast<int>(amp * std::clamp(minima[j], -1.0f, 1.0f));
    const int x = strip.x + i;
    const int y0 = mid - top;
    const int y1 = std::max(mid - top, mid - bottom);
    if (!direct) {
      cv::line(image, cv::Point(x, y0), cv::Point(x, y1), colour, 1, cv::LINE_8);
      continue;
    }
    if (x < 0 || x >= image.cols) continue;
    for (int y = std::max(y0, 0); y <= std::min(y1, image.rows - 1); ++y) {
      image.at<cv::Vec3b>(y, x) = pixel;
    }
  }
}

void ComposeReplay(cv::Mat& canvas, const cv::Mat& picture, const Clip& clip, double t,
                   const std::string& title, const std::string& status, const std::string& help,
                   bool paused, int mapRangeDb) {
  canvas.create(kCanvasHeight, kCanvasWidth, CV_8UC3);
  // The picture covers the top 600 rows; only the rows below are cleared.
  canvas(cv::Rect(0, 600, kCanvasWidth, kCanvasHeight - 600)).setTo(cv::Scalar(24, 24, 24));
  cv::Mat area = canvas(cv::Rect(0, 0, 800, 600));
  cv::cvtColor(picture, area, cv::COLOR_GRAY2BGR);

  // A clip that never got a map (not assembled) shows the marker only.
  if (t >= -0.005 && t <= 0.1 && !clip.map.empty()) {
    if (mapRangeDb > 0) {
      RenderDecibelMap(area, clip.map, mapRangeDb);
    } else {
      RenderAcousticMap(area, clip.map);
    }
  } else {
    cv::drawMarker(canvas, cv::Point(clip.peakX, clip.peakY), cv::Scalar(0, 200, 255),
                   cv::MARKER_CROSS, 30, 1, cv::LINE_AA);
  }
  if (mapRangeDb > 0) DrawMapColourBar(canvas, mapRangeDb, clip.level);
  if (clip.frameTimes.empty()) {
    Text(canvas, "no video", cv::Point(330, 300), 1.0, cv::Scalar(180, 180, 180), 2);
  }

  cv::rectangle(canvas, cv::Rect(0, 0, 800, 44), cv::Scalar(0, 0, 0), cv::FILLED, cv::LINE_8);
  char caption[256];
  FormatInto(caption, "%s   t = %+6.1f ms from the sound", title.c_str(), t * 1000.0);
  // While paused the caption ends before "PAUSE" rather than under it.
  Text(canvas, caption, cv::Point(12, 31), 0.85, cv::Scalar(80, 220, 255), 2,
       paused ? kPauseX - kPauseGap : kTextRightLimit);
  if (paused) Text(canvas, "PAUSE", cv::Point(kPauseX, 31), 0.85, cv::Scalar(255, 255, 255), 2);

  DrawWaveformStrip(canvas, cv::Rect(0, 600, 800, 100), clip.waveMin, clip.waveMax,
                    cv::Scalar(120, 220, 120));
  cv::line(canvas, cv::Point(400, 600), cv::Point(400, 699), cv::Scalar(60, 60, 255), 1, cv::LINE_8);
  // Far outside the strip the play head is clipped away; keep the
  // coordinate inside int before OpenCV sees it.
  const double head = std::clamp((t + 0.5) * 800.0, -1e6, 1e6);
  const int x = static_cast<int>(head);
  cv::line(canvas, cv::Point(x, 600), cv::Point(x, 699), cv::Scalar(80, 220, 255), 2, cv::LINE_8);
  Text(canvas, "-0.5 s", cv::Point(4, 694), 0.4, cv::Scalar(150, 150, 150), 1);
  Text(canvas, "sound", cv::Point(404, 614), 0.4, cv::Scalar(120, 120, 255), 1);
  Text(canvas, "+0.5 s", cv::Point(752, 694), 0.4, cv::Scalar(150, 150, 150), 1);

  Text(canvas, status, cv::Point(10, 728), 0.5, cv::Scalar(220, 220, 220), 1);
  Text(canvas, help, cv::Point(10, 752), 0.42, cv::Scalar(150, 150, 150), 1);
}
