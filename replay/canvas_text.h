#pragma once
// Text on the 800 x 760 canvas that always ends inside it. A line that would
// run past the right edge at its given scale is drawn smaller (down to
// kSmallestTextScale) or, when that is not enough, broken into two lines at
// a double space; it keeps its left end and its place in the layout. Every
// text of the live view, the replay view and the saved video's captions goes
// through here. No state; any thread, on its own canvas.

#include <string>

#include <opencv2/core.hpp>

// Text ends at this x or before (the canvas is 800 wide).
constexpr int kTextRightLimit = 795;
constexpr double kSmallestTextScale = 0.35;

// How a line of text is laid out: one or two lines at one scale, each with
// its baseline's left end.
struct TextLayout {
  int lineCount = 1;
  std::string lines[2];
  cv::Point at[2];
  double scale = 1.0;
};

// Lays out text (FONT_HERSHEY_SIMPLEX at scale and thickness, baseline's left
// end at `at`) to end at rightLimit or before. One line at the given scale
// when it fits; else one line at the largest smaller scale that fits; else
// two lines at no more than four fifths of the scale, split at the double
// space that balances them best (at a single
// space or after a path separator when no double space helps), one line
// step apart around the original baseline and kept above the canvas's
// bottom. Text that cannot fit even so comes out at the smallest scale.
TextLayout FitCanvasText(const std::string& text, cv::Point at, double scale, int thickness,
                         int rightLimit = kTextRightLimit);

// Draws text with cv::putText (FONT_HERSHEY_SIMPLEX, LINE_AA) as laid out by
// FitCanvasText.
void DrawCanvasText(cv::Mat& canvas, const std::string& text, cv::Point at, double scale,
                    const cv::Scalar& colour, int thickness, int rightLimit = kTextRightLimit);

// Where a line of text drawn at x ends: x plus its width as cv::getTextSize
// measures it.
int TextEnd(const std::string& line, int x, double scale, int thickness);
