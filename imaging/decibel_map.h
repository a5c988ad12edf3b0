#pragma once
// The map as a dB display: each cell's level below the map's peak, with the
// cells more than a chosen range below it left transparent and the colour
// map spread over the range; and the colour bar that reads the scale off the
// picture. The other display, and the default, is RenderAcousticMap's
// peak-normalised cube.

#include <opencv2/core.hpp>

// What key D steps through: 0 is the peak-normalised cube of
// RenderAcousticMap; the others are dB display ranges below the peak.
constexpr int kMapRangeCount = 5;
constexpr int kMapRangesDb[kMapRangeCount] = {0, 3, 6, 10, 20};

// Level of every cell relative to the map's largest value,
// 10 log10(value / peak) dB (map values are steered powers), so the peak
// cell is 0 and the rest negative. Cells of value 0 or less, and every cell
// of a map whose peak is 0 or less, get kSilentDb. map: 30 x 40 CV_32FC1;
// the result has the same form.
constexpr float kSilentDb = -300.0f;
cv::Mat MapDecibels(const cv::Mat& map);

// Draws map over picture (800 x 600 CV_8UC3, changed in place; may be a
// region of a larger matrix) as a dB display of rangeDb (> 0): the cell
// levels are scaled up bilinearly; pixels more than rangeDb below the peak
// stay untouched, the others are blended with opacity 0.6 with the JET
// colour of their place in the range (blue at -rangeDb, dark red at 0). The
// white cross of RenderAcousticMap marks the peak cell; a flat map draws
// nothing. Any thread.
void RenderDecibelMap(cv::Mat& picture, const cv::Mat& map, int rangeDb);

// The colour bar at the right edge of an 800 x 600 picture area (canvas
// rows 0..599, so also the top of the 800 x 760 canvas): the range's colours
// from the peak (top) down to rangeDb below it, labelled "0 dB", and "-%d dB"
// at the bottom (light text with a dark rim), below the replay's title bar.
// A map of levels (levels) has its peak's level below "0 dB" as
// "%.1f dBFS"; a relative map says "relative" there and gives the level of
// its peak direction as "peak %.1f dBFS". Any thread.
void DrawMapColourBar(cv::Mat& canvas, int rangeDb, double peakDbfs, bool levels);

// The rectangle that holds the colour bar and its labels (for callers and
// tests).
cv::Rect MapColourBarPanel();
