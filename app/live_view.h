#pragma once
// The live view: what the window shows below and over the camera picture
// while no clip is replayed. Main thread.

#include <string>

#include <opencv2/core.hpp>

#include "app/sound_trigger.h"
#include "imaging/frequency_band.h"

// What the live view shows, read from the live loop's state.
struct LiveViewState {
  bool audioOk = false;
  bool cameraOk = false;
  bool audioStopped = false;   // started, but no audio for a while: no map
  bool cameraStopped = false;  // started, but no picture for a while: dimmed
  const char* cameraName = "GbE-2";  // in the camera's messages
  // What a camera that is there refused, shown instead of "not connected";
  // "" when it was not found.
  const char* cameraRefusal = "";
  bool triggerPending = false;
  bool autoReplay = true;
  bool mirror = false;
  bool flip = false;
  double level = -120.0;    // dBFS of the last live map
  double threshold = -55.0;
  double smoothing = 0.6;
  const char* notice = nullptr;  // shown in place of the status text when set
  FrequencyBand band;       // shown in the status line when not the full band
  int mapRangeDb = 0;       // 0: peak-normalised map; above 0: dB display and colour bar
  // The map method's name and settings, named in the status line when it is
  // not the default ("" then); whether its map holds levels; and the level
  // of its peak direction, for the colour bar.
  std::string method;
  bool levelMap = false;
  double peakLevel = -120.0;
};

// The waveform strip's two curves from the trigger's 200-block history,
// centred and scaled by waveScale, which follows a louder signal at once and
// otherwise decays by 2 % per call (never below 0.002).
void WaveformCurves(const float* historyMin, const float* historyMax, float& waveScale,
                    std::vector<float>& low, std::vector<float>& high);

// Draws the live view over a canvas whose picture area already holds the
// camera picture: the map (when audio runs and the level is above the
// threshold), the device and trigger messages, the waveform strip, the level
// meter and the status and help lines. Returns true when the map was drawn.
bool DrawLiveView(cv::Mat& canvas, const LiveViewState& state, const cv::Mat& map,
                  const std::vector<float>& low, const std::vector<float>& high);

// The x of the meter's threshold mark and the width of its level bar.
int MeterMarkX(double threshold);
int MeterBarWidth(double level);
