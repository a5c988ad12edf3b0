// Sound-to-screen latency: runs the real live loop on the simulated scene
// and measures, for each knock, the time from its arrival at the array (the
// scene's truth, on the program's clock) to the end of the first turn that
// showed a live map whose peak is the knock's cell, and to the turn that
// wrote the "sound detected" line. For comparison it also gives the first
// shown turn whose newest block, mapped on its own (before the blend with
// the old map), peaks at the knock: the extra beamformer pass for that runs
// only in the half second after each knock. Prints one row per knock, then
// the median and the worst, and the loop's turns and maps a second.
//
//   sound_latency [knocks]      (default 10; about 8 + 4 x knocks seconds)
//
// With DISPLAY set (e.g. under xvfb-run) the loop shows its window; without
// one it composes the canvas and paces itself as the program does.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/live_loop.h"
#include "app/options.h"
#include "diag/platform.h"
#include "sim/scene.h"

namespace {

double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void PrintSummary(const char* what, const std::vector<double>& v) {
  if (v.empty()) {
    std::printf("%-16s none measured\n", what);
    return;
  }
  std::printf("%-16s median %6.1f ms  worst %6.1f ms  (%zu knocks)\n", what, 1000.0 * Median(v),
              1000.0 * *std::max_element(v.begin(), v.end()), v.size());
}

int PeakCell(const std::vector<float>& map) {
  return static_cast<int>(std::max_element(map.begin(), map.end()) - map.begin());
}

}  // namespace

int main(int argc, char** argv) {
  const int knocks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  TheOptions.simulate = true;

  LiveLoop loop;
  loop.SetUp();
  const SceneTruth& truth = SimulatedSceneTruth();
  const int knockColumn = truth.knock.cellColumn;
  const int knockRow = truth.knock.cellRow;

  std::vector<double> toMap(knocks, -1.0);
  std::vector<double> toDetected(knocks, -1.0);
  std::vector<double> toOwnMap(knocks, -1.0);
  const int knockCell = kMapColumns * knockRow + knockColumn;
  Srp own;
  own.Init(loop.sampleRate);
  std::int64_t lastMaps = loop.maps;
  const double runStart = NowSeconds();
  const std::int64_t turns0 = loop.turns;
  const std::int64_t maps0 = loop.maps;
  double lastTrigger = loop.trigger.lastTriggerTime;
  const double end = KnockArrivalTime(truth, knocks - 1) + 1.0;
  while (NowSeconds() < end && !loop.stopRequested) {
    loop.Turn();
    // The loop must stay live between knocks: a detected sound is not handed
    // to clip assembly, so no replay starts.
    loop.trigger.pendingTrigger = -1;
    const double shown = loop.shownTime;
    // The knock whose arrival is the latest before this turn showed.
    int j = -1;
    for (int k = 0; k < knocks && KnockArrivalTime(truth, k) <= shown; ++k) j = k;
    if (j < 0) continue;
    const double arrival = KnockArrivalTime(truth, j);
    if (loop.trigger.lastTriggerTime != lastTrigger) {
      lastTrigger = loop.trigger.lastTriggerTime;
      if (toDetected[j] < 0.0 && lastTrigger >= arrival) toDetected[j] = lastTrigger - arrival;
    }
    // The map of the newest block alone, before the blend with the old map:
    // when the block's own map first pointed at the knock.
    if (loop.maps != lastMaps && toOwnMap[j] < 0.0 && shown - arrival < 0.5) {
      own.Process(loop.liveBlock.data(), 0.0);
      if (PeakCell(own.map) == knockCell) toOwnMap[j] = shown - arrival;
    }
    lastMaps = loop.maps;
    if (loop.mapShown && toMap[j] < 0.0) {
      if (PeakCell(loop.srp.map) == knockCell) toMap[j] = shown - arrival;
    }
  }
  const double runTime = NowSeconds() - runStart;
  const double turnsPerSecond = (loop.turns - turns0) / runTime;
  const double mapsPerSecond = (loop.maps - maps0) / runTime;
  const bool window = loop.windowShown;
  loop.TearDown();

  std::printf("\nsound-to-screen latency, %s, %d knocks at cell (%d, %d)\n",
              window ? "with a window" : "without a window", knocks, knockColumn, knockRow);
  std::printf("knock  arrival (s)  to map (ms)  block's own map (ms)  to \"sound detected\" (ms)\n");
  std::vector<double> maps;
  std::vector<double> detections;
  std::vector<double> ownMaps;
  for (int j = 0; j < knocks; ++j) {
    std::printf("%5d  %11.3f", j, KnockArrivalTime(truth, j) - truth.startTime);
    if (toMap[j] >= 0.0) {
      std::printf("  %11.1f", 1000.0 * toMap[j]);
      maps.push_back(toMap[j]);
    } else {
      std::printf("  %11s", "none");
    }
    if (toOwnMap[j] >= 0.0) {
      std::printf("  %20.1f", 1000.0 * toOwnMap[j]);
      ownMaps.push_back(toOwnMap[j]);
    } else {
      std::printf("  %20s", "none");
    }
    if (toDetected[j] >= 0.0) {
      std::printf("  %24.1f\n", 1000.0 * toDetected[j]);
      detections.push_back(toDetected[j]);
    } else {
      std::printf("  %24s\n", "none");
    }
  }
  PrintSummary("to map", maps);
  PrintSummary("block's own map", ownMaps);
  PrintSummary("to detected", detections);
  std::printf("turns %.0f /s, maps %.1f /s\n", turnsPerSecond, mapsPerSecond);
  return 0;
}
