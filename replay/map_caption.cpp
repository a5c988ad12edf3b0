#include "replay/map_caption.h"

#include <opencv2/imgproc.hpp>

#include "diag/format_into.h"
#include "diag/platform.h"
#include "imaging/decibel_map.h"
#include "imaging/render_map.h"
#include "replay/canvas_text.h"

namespace {

constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr int kLeft = 10;
constexpr int kFileBaseline = 20;
constexpr int kBlockBaseline = 46;
constexpr double kFileScale = 0.55;
constexpr double kBlockScale = 0.5;
const cv::Scalar kTextColour(255, 255, 255);
const cv::Scalar kRimColour(0, 0, 0);

bool LayoutFits(const TextLayout& layout, int limit) {
  for (int i = 0; i < layout.lineCount; ++i) {
    if (TextEnd(layout.lines[i], layout.at[i].x, layout.scale, 1) > limit) return false;
  }
  return true;
}

// text with as many characters taken out of its middle (marked "...") as
// it needs to fit one line at the smallest scale: a name without a place to
// break it keeps its start and its ending.
std::string Shortened(const std::string& text, int limit) {
  for (std::size_t keep = text.size(); keep > 0; --keep) {
    const std::size_t tail = keep / 2;
    const std::string shorter = text.substr(0, keep - tail) + "..." + text.substr(text.size() - tail);
    if (TextEnd(shorter, kLeft, kSmallestTextScale, 1) <= limit) return shorter;
  }
  return "...";
}

// Light text with a dark rim, readable over the grey, a picture or the map
// without a panel that would hide them; it ends inside the picture, smaller,
// in two lines or shortened when it must.
void RimmedText(cv::Mat& picture, const std::string& text, int baseline, double scale) {
  const int limit = picture.cols - 5;
  TextLayout layout = FitCanvasText(text, cv::Point(kLeft, baseline), scale, 1, limit);
  if (!LayoutFits(layout, limit)) {
    layout = TextLayout();
    layout.lines[0] = Shortened(text, limit);
    layout.at[0] = cv::Point(kLeft, baseline);
    layout.scale = kSmallestTextScale;
  }
  for (int i = 0; i < layout.lineCount; ++i) {
    cv::putText(picture, layout.lines[i], layout.at[i], kFont, layout.scale, kRimColour, 3, cv::LINE_AA);
    cv::putText(picture, layout.lines[i], layout.at[i], kFont, layout.scale, kTextColour, 1, cv::LINE_AA);
  }
}

}  // namespace

void DrawMapDisplay(cv::Mat& picture, const cv::Mat& map, int rangeDb, double peakDbfs, bool levels) {
  if (!map.empty()) {
    if (rangeDb > 0) {
      RenderDecibelMap(picture, map, rangeDb);
    } else {
      RenderAcousticMap(picture, map);
    }
  }
  if (rangeDb > 0) DrawMapColourBar(picture, rangeDb, peakDbfs, levels);
}

void DrawMapCaption(cv::Mat& picture, const MapCaption& caption) {
  char block[256];
  // The band is always named: a picture without it could be of any band.
  FormatInto(block, "block %.3f-%.3f s of %.3f s  level %.1f dBFS%s  %d-%d Hz%s%s", caption.blockStart,
             caption.blockEnd, caption.fileSeconds, caption.level, caption.silence ? " (no sound)" : "",
             caption.band.low, caption.band.high, caption.method.empty() ? "" : "  ", caption.method.c_str());
  RimmedText(picture, FileNameOfPath(caption.file), kFileBaseline, kFileScale);
  RimmedText(picture, block, kBlockBaseline, kBlockScale);
}
