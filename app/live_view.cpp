/*
 * Composes the live window on an 800-pixel-wide canvas in painter's order: each step draws over
 * the pixels left by the one before, so the order of the calls decides what stays visible. One
 * decision, whether the map is drawn, is taken first and then also sets the colour of the level
 * bar and the return value. The waveform curves are computed separately, with a scale that the
 * caller keeps between calls, and are handed in ready to draw. The meter's mark and bar share one
 * mapping from decibels to pixels, so they can be compared by eye.
 */
#include "app/live_view.h"

#include <algorithm>
#include <cmath>

#include <string>

#include <opencv2/imgproc.hpp>

#include "diag/format_into.h"
#include "imaging/decibel_map.h"
#include "imaging/render_map.h"
#include "replay/canvas_text.h"
#include "replay/replay_view.h"

namespace {

// Every text ends inside the canvas, however long its values make it.
void Text(cv::Mat& image, const char* text, cv::Point at, double scale, const cv::Scalar& colour,
          int thickness) {
  DrawCanvasText(image, text, at, scale, colour, thickness);
}

double Clamp01(double v) { return std::min(std::max(v, 0.0), 1.0); }

}  // namespace

// Maps -90 to -20 dBFS onto 300 pixels, clamped at both ends; the 10 is the meter's left edge. A
// threshold of -55 gives 35 / 70 = 0.5, so x = 160.
int MeterMarkX(double threshold) { return static_cast<int>(Clamp01((threshold + 90.0) / 70.0) * 300.0) + 10; }

int MeterBarWidth(double level) { return static_cast<int>(Clamp01((level + 90.0) / 70.0) * 300.0); }

void WaveformCurves(const float* historyMin, const float* historyMax, float& waveScale,
                    std::vector<float>& low, std::vector<float>& high) {
  float sum = 0.0f;
  for (int i = 0; i < kTriggerHistory; ++i) sum += (historyMax[i] + historyMin[i]) * 0.5f;
  // Subtracting the mean of the block midpoints keeps a constant offset in the signal from
  // shifting the curves.
  const float centre = sum / kTriggerHistory;
  float dev = 0.0f;
  for (int i = 0; i < kTriggerHistory; ++i) {
    dev = std::max(dev, std::fabs(historyMax[i] - centre));
    dev = std::max(dev, std::fabs(historyMin[i] - centre));
  }
  // The scale is never below dev, so both curves stay within -1 to 1, and the floor prevents a
  // division by zero in silence. With dev 0.02 and an old scale of 0.05, the new one is 0.049.
  waveScale = std::max(0.002f, std::max(dev, 0.98f * waveScale));
  low.resize(kTriggerHistory);
  high.resize(kTriggerHistory);
  for (int i = 0; i < kTriggerHistory; ++i) {
    low[i] = (historyMin[i] - centre) / waveScale;
    high[i] = (historyMax[i] - centre) / waveScale;
  }
}

bool DrawLiveView(cv::Mat& canvas, const LiveViewState& s, const cv::Mat& map,
                  const std::vector<float>& low, const std::vector<float>& high) {
  const bool mapDrawn = s.audioOk && !s.audioStopped && s.level > s.threshold && !map.empty();
  if (s.cameraStopped) {
    // The last picture stays, dimmed, so that it is not taken for live.
    cv::Mat area = canvas(cv::Rect(0, 0, 800, 600));
    // The view shares the canvas's pixels, so this dims in place. The caller must restore the
    // picture before each call, or the dimming compounds: 200 becomes 80, then 32. Dimming before
    // the map is drawn keeps the map at full brightness.
    area.convertTo(area, -1, 0.4);
  }
  if (mapDrawn) {
    cv::Mat area = canvas(cv::Rect(0, 0, 800, 600));
    if (s.mapRangeDb > 0) {
      RenderDecibelMap(area, map, s.mapRangeDb);
    } else {
      RenderAcousticMap(area, map);
    }
  }
  // Depends on the range alone, so the bar stays on screen while the level is too low for a map.
  if (s.mapRangeDb > 0) DrawMapColourBar(canvas, s.mapRangeDb, s.peakLevel, s.levelMap);
  const cv::Scalar message(180, 180, 180);
  const std::string cameraName = s.cameraName != nullptr ? s.cameraName : "camera";
  if (!s.cameraOk) {
    const bool refused = s.cameraRefusal != nullptr && s.cameraRefusal[0] != '\0';
    Text(canvas, refused ? s.cameraRefusal : (cameraName + " is not connected").c_str(), cv::Point(220, 300),
         1.0, message, 2);
  }
  if (!s.audioOk) Text(canvas, "UMA-16 is not connected", cv::Point(220, 340), 1.0, message, 2);
  // Uses the same position as the message for a missing camera; testing cameraOk keeps the two
  // from overprinting.
  if (s.cameraOk && s.cameraStopped) {
    Text(canvas, (cameraName + " stopped delivering").c_str(), cv::Point(220, 300), 1.0, message, 2);
  }
  if (s.audioOk && s.audioStopped) {
    Text(canvas, "UMA-16 stopped delivering", cv::Point(220, 340), 1.0, message, 2);
  }
  if (s.triggerPending) {
    Text(canvas, "sound! preparing slow motion ...", cv::Point(12, 31), 0.85, cv::Scalar(80, 220, 255), 2);
  }
  DrawWaveformStrip(canvas, cv::Rect(0, 600, 800, 100), low, high, cv::Scalar(140, 140, 140));
  Text(canvas, "sound (last 1 s)", cv::Point(4, 614), 0.4, cv::Scalar(150, 150, 150), 1);

  cv::rectangle(canvas, cv::Rect(10, 714, 300, 16), cv::Scalar(60, 60, 60), cv::FILLED, cv::LINE_8);
  const int bar = MeterBarWidth(s.level);
  if (bar > 0) {  // an empty bar draws nothing
    // Follows mapDrawn, not the level alone: a loud level stays grey when audio has stopped or the
    // map is empty.
    const cv::Scalar colour = mapDrawn ? cv::Scalar(60, 200, 255) : cv::Scalar(140, 140, 140);
    cv::rectangle(canvas, cv::Rect(10, 714, bar, 16), colour, cv::FILLED, cv::LINE_8);
  }
  const int mark = MeterMarkX(s.threshold);
  cv::line(canvas, cv::Point(mark, 710), cv::Point(mark, 734), cv::Scalar(60, 60, 255), 2, cv::LINE_8);

  char status[256];
  FormatInto(status, "%5.1f dBFS  threshold %.0f  smooth %.2f  mirror %d flip %d  auto replay %s%s%s%s",
             s.level, s.threshold, s.smoothing, s.mirror ? 1 : 0, s.flip ? 1 : 0,
             s.autoReplay ? "ON" : "OFF", BandSuffix(s.band).c_str(), s.method.empty() ? "" : "  ",
             s.method.c_str());
  Text(canvas, s.notice != nullptr ? s.notice : status, cv::Point(324, 728), 0.45,
       cv::Scalar(220, 220, 220), 1);
  Text(canvas,
       "Q: quit  F: full screen  M/V: mirror/flip  +/-: threshold  [ ]: smooth  A: auto replay  "
       "T/R: replay now/again  B/D/K: band/dB/method",
       cv::Point(10, 752), 0.42, cv::Scalar(150, 150, 150), 1);
  return mapDrawn;
}
