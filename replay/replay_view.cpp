#include "replay/replay_view.h"

#include <algorithm>
#include <cstdint>

#include <opencv2/imgproc.hpp>

#include "diag/format_into.h"
#include "imaging/decibel_map.h"
#include "imaging/render_map.h"
#include "replay/canvas_text.h"
#include "replay/map_track.h"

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

namespace {

constexpr int kPictureRows = 600;
constexpr int kStripRows = 100;

// Everything of the picture area: the map or marker, the colour bar, "no
// video", the title bar with its caption and the pause mark.
void DrawPictureOverlays(cv::Mat& canvas, const Clip& clip, double t, const std::string& title,
                         bool paused, int mapRangeDb) {
  cv::Mat area = canvas(cv::Rect(0, 0, kCanvasWidth, kPictureRows));
  // The map of the moment: the clip's one map near the sound, or the
  // track's map of moment t where its window is loud enough. A clip that
  // never got a map (not assembled) shows the marker only.
  cv::Mat map;
  double peakLevel = clip.peakLevel;
  if (clip.mapPerFrame && clip.track != nullptr) {
    const int i = NearestTrackMap(*clip.track, t);
    if (i >= 0 && clip.track->levels[static_cast<std::size_t>(i)] >= clip.mapThreshold) {
      map = cv::Mat(kMapRows, kMapColumns, CV_32FC1,
                    const_cast<float*>(clip.track->maps.data()) + static_cast<std::size_t>(i) * kMapCells);
      peakLevel = clip.track->peakLevels[static_cast<std::size_t>(i)];
    }
  } else if (t >= -0.005 && t <= 0.1 && !clip.map.empty()) {
    map = clip.map;
  }
  if (!map.empty()) {
    if (mapRangeDb > 0) {
      RenderDecibelMap(area, map, mapRangeDb);
    } else {
      RenderAcousticMap(area, map);
    }
  } else {
    cv::drawMarker(canvas, cv::Point(clip.peakX, clip.peakY), cv::Scalar(0, 200, 255),
                   cv::MARKER_CROSS, 30, 1, cv::LINE_AA);
  }
  if (mapRangeDb > 0) DrawMapColourBar(canvas, mapRangeDb, peakLevel, clip.method->levels);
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
}

// The rows below the picture before the play head: background, waveform
// strip and sound line.
void DrawStrip(cv::Mat& canvas, const Clip& clip) {
  canvas(cv::Rect(0, kPictureRows, kCanvasWidth, kCanvasHeight - kPictureRows))
      .setTo(cv::Scalar(24, 24, 24));
  DrawWaveformStrip(canvas, cv::Rect(0, kPictureRows, 800, kStripRows), clip.waveMin, clip.waveMax,
                    cv::Scalar(120, 220, 120));
  cv::line(canvas, cv::Point(400, 600), cv::Point(400, 699), cv::Scalar(60, 60, 255), 1, cv::LINE_8);
}

// The play head's column x, or a column far off the canvas.
int PlayHeadColumn(double t) {
  // Far outside the strip the play head is clipped away; keep the
  // coordinate inside int before OpenCV sees it.
  const double head = std::clamp((t + 0.5) * 800.0, -1e6, 1e6);
  return static_cast<int>(head);
}

void DrawPlayHead(cv::Mat& canvas, int x) {
  cv::line(canvas, cv::Point(x, 600), cv::Point(x, 699), cv::Scalar(80, 220, 255), 2, cv::LINE_8);
}

// The texts below the picture, in drawing order (over the play head): three
// labels of the strip, then the status and the help line.
struct BottomPlace {
  const char* label;  // nullptr: the status (first) or the help line
  cv::Point at;
  double scale;
  cv::Scalar colour;
};
const BottomPlace kBottomPlaces[] = {
    {"-0.5 s", cv::Point(4, 694), 0.4, cv::Scalar(150, 150, 150)},
    {"sound", cv::Point(404, 614), 0.4, cv::Scalar(120, 120, 255)},
    {"+0.5 s", cv::Point(752, 694), 0.4, cv::Scalar(150, 150, 150)},
    {nullptr, cv::Point(10, 728), 0.5, cv::Scalar(220, 220, 220)},
    {nullptr, cv::Point(10, 752), 0.42, cv::Scalar(150, 150, 150)},
};
constexpr int kStatusPlace = 3;

const std::string& BottomText(const BottomPlace& place, int i, const std::string& status,
                              const std::string& help, std::string& label) {
  if (place.label == nullptr) return i == kStatusPlace ? status : help;
  label = place.label;
  return label;
}

// The texts with the rectangles that hold their pixels: the box of each
// laid-out line, widened by the stroke and the anti-aliased edge, and a
// little more for safety.
std::vector<ReplayBackdrop::Text> BottomTexts(const std::string& status, const std::string& help) {
  std::vector<ReplayBackdrop::Text> texts;
  std::string label;
  int i = 0;
  for (const BottomPlace& place : kBottomPlaces) {
    ReplayBackdrop::Text text{BottomText(place, i++, status, help, label), place.at, place.scale,
                              place.colour, 1, cv::Rect()};
    const TextLayout layout = FitCanvasText(text.text, text.at, text.scale, text.thickness);
    for (int n = 0; n < layout.lineCount; ++n) {
      int baseline = 0;
      const cv::Size size = cv::getTextSize(layout.lines[n], cv::FONT_HERSHEY_SIMPLEX,
                                            layout.scale, text.thickness, &baseline);
      const int margin = text.thickness + 4;
      const cv::Rect line(layout.at[n].x - margin, layout.at[n].y - size.height - margin,
                          size.width + 2 * margin, size.height + baseline + 2 * margin);
      text.box = text.box.empty() ? line : (text.box | line);
    }
    texts.push_back(text);
  }
  return texts;
}

void DrawBottomText(cv::Mat& canvas, const ReplayBackdrop::Text& text) {
  Text(canvas, text.text, text.at, text.scale, text.colour, text.thickness);
}

}  // namespace

void ComposeReplay(cv::Mat& canvas, const cv::Mat& picture, const Clip& clip, double t,
                   const std::string& title, const std::string& status, const std::string& help,
                   bool paused, int mapRangeDb) {
  canvas.create(kCanvasHeight, kCanvasWidth, CV_8UC3);
  cv::Mat area = canvas(cv::Rect(0, 0, kCanvasWidth, kPictureRows));
  cv::cvtColor(picture, area, cv::COLOR_GRAY2BGR);
  DrawPictureOverlays(canvas, clip, t, title, paused, mapRangeDb);
  // The rows below cover whatever the marker drew into them.
  DrawStrip(canvas, clip);
  DrawPlayHead(canvas, PlayHeadColumn(t));
  std::string label;
  int i = 0;
  for (const BottomPlace& place : kBottomPlaces) {
    Text(canvas, BottomText(place, i++, status, help, label), place.at, place.scale, place.colour, 1);
  }
}

void MakeReplayBackdrop(ReplayBackdrop& backdrop, const Clip& clip, const std::string& status,
                        const std::string& help) {
  cv::Mat canvas(kCanvasHeight, kCanvasWidth, CV_8UC3, cv::Scalar(0, 0, 0));
  const cv::Rect bottom(0, kPictureRows, kCanvasWidth, kCanvasHeight - kPictureRows);
  DrawStrip(canvas, clip);
  canvas(bottom).copyTo(backdrop.under);
  backdrop.texts = BottomTexts(status, help);
  for (const ReplayBackdrop::Text& text : backdrop.texts) DrawBottomText(canvas, text);
  canvas(bottom).copyTo(backdrop.over);
}

void ComposeReplayOnPicture(cv::Mat& canvas, const Clip& clip, double t, const std::string& title,
                            const ReplayBackdrop& backdrop, bool paused, int mapRangeDb) {
  CV_Assert(canvas.rows == kCanvasHeight && canvas.cols == kCanvasWidth &&
            canvas.type() == CV_8UC3);
  DrawPictureOverlays(canvas, clip, t, title, paused, mapRangeDb);
  const cv::Rect bottom(0, kPictureRows, kCanvasWidth, kCanvasHeight - kPictureRows);
  backdrop.over.copyTo(canvas(bottom));
  const int x = PlayHeadColumn(t);
  // The band of the play head with its round ends, over the whole of the
  // rows below the picture; what it crosses is drawn again from `under` up,
  // in ComposeReplay's order, so that every pixel comes out the same.
  cv::Rect redraw = cv::Rect(x - 4, kPictureRows, 9, kCanvasHeight - kPictureRows) & bottom;
  if (redraw.empty()) return;
  std::vector<bool> again(backdrop.texts.size(), false);
  // A text drawn again may reach over another one: grow until none is cut.
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < backdrop.texts.size(); ++i) {
      if (!again[i] && (backdrop.texts[i].box & redraw).area() > 0) {
        again[i] = true;
        redraw = (redraw | backdrop.texts[i].box) & bottom;
        grew = true;
      }
    }
  }
  const cv::Rect inBackdrop = redraw - cv::Point(0, kPictureRows);
  backdrop.under(inBackdrop).copyTo(canvas(redraw));
  DrawPlayHead(canvas, x);
  for (std::size_t i = 0; i < backdrop.texts.size(); ++i) {
    if (again[i]) DrawBottomText(canvas, backdrop.texts[i]);
  }
}
