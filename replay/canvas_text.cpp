#include "replay/canvas_text.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "replay/replay_view.h"

namespace {

constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
// Scales are tried in steps of this size below the one that was asked for.
constexpr double kScaleStep = 0.005;
constexpr double kTwoLineScale = 0.8;

bool Fits(const std::string& line, int x, double scale, int thickness, int rightLimit) {
  return TextEnd(line, x, scale, thickness) <= rightLimit;
}

// The largest scale from `scale` down to the smallest in steps that lets
// every line fit; the smallest scale when none does. Widths grow with the
// scale, so the first estimate is the proportional one, refined downwards.
double FittingScale(const std::string* lines, int count, int x, double scale, int thickness,
                    int rightLimit) {
  double widest = 1.0;
  for (int i = 0; i < count; ++i) {
    widest = std::max(widest, static_cast<double>(TextEnd(lines[i], x, scale, thickness) - x));
  }
  double s = std::min(scale, scale * (rightLimit - x) / widest);
  s = std::floor(s / kScaleStep) * kScaleStep;
  for (; s >= kSmallestTextScale; s -= kScaleStep) {
    bool all = true;
    for (int i = 0; i < count && all; ++i) all = Fits(lines[i], x, s, thickness, rightLimit);
    if (all) return s;
  }
  return kSmallestTextScale;
}

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// The split of text at position cut (the break's first character) and its
// end, lines trimmed of the spaces around the break.
struct Split {
  std::string first;
  std::string second;
};

Split SplitAt(const std::string& text, std::size_t cut, std::size_t resume) {
  return Split{Trimmed(text.substr(0, cut)), Trimmed(text.substr(resume))};
}

// Break positions of one kind: double spaces (preferred), else single spaces
// and the place after a path separator.
std::vector<Split> Candidates(const std::string& text, bool doubleSpaces) {
  std::vector<Split> splits;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (doubleSpaces) {
      if (text[i] == ' ' && text[i + 1] == ' ' && text[i - 1] != ' ') {
        splits.push_back(SplitAt(text, i, i));
      }
    } else if (text[i] == ' ') {
      splits.push_back(SplitAt(text, i, i));
    } else if (text[i] == '/' || text[i] == '\\') {
      splits.push_back(SplitAt(text, i + 1, i + 1));
    }
  }
  splits.erase(std::remove_if(splits.begin(), splits.end(),
                              [](const Split& s) { return s.first.empty() || s.second.empty(); }),
               splits.end());
  return splits;
}

// The split whose longer line is shortest.
bool BestSplit(const std::vector<Split>& splits, int x, double scale, int thickness, Split* best) {
  int bestWidth = 0;
  bool found = false;
  for (const Split& s : splits) {
    const int width = std::max(TextEnd(s.first, x, scale, thickness),
                               TextEnd(s.second, x, scale, thickness));
    if (!found || width < bestWidth) {
      bestWidth = width;
      *best = s;
      found = true;
    }
  }
  return found;
}

}  // namespace

int TextEnd(const std::string& line, int x, double scale, int thickness) {
  int baseline = 0;
  const cv::Size size = cv::getTextSize(line, kFont, scale, thickness, &baseline);
  return x + size.width;
}

TextLayout FitCanvasText(const std::string& text, cv::Point at, double scale, int thickness,
                         int rightLimit) {
  TextLayout layout;
  layout.lines[0] = text;
  layout.at[0] = at;
  layout.scale = scale;
  if (Fits(text, at.x, scale, thickness, rightLimit)) return layout;

  layout.scale = FittingScale(&text, 1, at.x, scale, thickness, rightLimit);
  if (Fits(text, at.x, layout.scale, thickness, rightLimit)) return layout;

  // Two lines. Double spaces separate the items of the program's texts;
  // a text without a helpful one (a long path) breaks where it can.
  Split split;
  bool have = false;
  for (bool doubleSpaces : {true, false}) {
    Split candidate;
    if (!BestSplit(Candidates(text, doubleSpaces), at.x, scale, thickness, &candidate)) continue;
    const std::string pair[2] = {candidate.first, candidate.second};
    const double s = FittingScale(pair, 2, at.x, scale, thickness, rightLimit);
    const bool fits = Fits(pair[0], at.x, s, thickness, rightLimit) &&
                      Fits(pair[1], at.x, s, thickness, rightLimit);
    if (fits || !have) {
      split = candidate;
      have = true;
    }
    if (fits) break;
  }
  if (!have) return layout;

  const std::string pair[2] = {split.first, split.second};
  // Two lines at four fifths of the scale take about the height of the one
  // they replace, so that they do not run into the lines above and below
  // (the live view's status and help lines are 24 pixels apart).
  const double twoLineScale = std::max(kSmallestTextScale, scale * kTwoLineScale);
  layout.scale = FittingScale(pair, 2, at.x, twoLineScale, thickness, rightLimit);
  layout.lineCount = 2;
  layout.lines[0] = split.first;
  layout.lines[1] = split.second;
  int baseline = 0;
  const cv::Size size = cv::getTextSize("Ag", kFont, layout.scale, thickness, &baseline);
  const int step = size.height + baseline + 1;
  int second = at.y + step / 2;
  // The second line's descenders stay on the canvas.
  second = std::min(second, kCanvasHeight - 1 - baseline);
  layout.at[0] = cv::Point(at.x, second - step);
  layout.at[1] = cv::Point(at.x, second);
  return layout;
}

void DrawCanvasText(cv::Mat& canvas, const std::string& text, cv::Point at, double scale,
                    const cv::Scalar& colour, int thickness, int rightLimit) {
  const TextLayout layout = FitCanvasText(text, at, scale, thickness, rightLimit);
  for (int i = 0; i < layout.lineCount; ++i) {
    cv::putText(canvas, layout.lines[i], layout.at[i], kFont, layout.scale, colour, thickness,
                cv::LINE_AA);
  }
}
