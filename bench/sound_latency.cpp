// Sound-to-screen latency: runs the real live loop on the simulated scene
// and measures, for each knock, the time from its arrival at the array (the
// scene's truth, on the program's clock) to the end of the turn that showed
// the knock on the screen, and to the turn that wrote the "sound detected"
// line.
//
// With the documented smoothing (0.6) the shown map is an average over
// several blocks, in which the scene's continuous source keeps the peak:
// the first shown map whose peak is the knock's cell may never come. So the
// program measures two things, in two runs:
//
//   sound_latency [knocks]               smoothing as the program starts
//       "to own map": the first shown live map whose newest block, mapped on
//       its own (before the blend with the old map), peaks at the knock's
//       cell; with the cell where the shown, smoothed map peaked then. The
//       extra beamformer pass for that runs after the turn, only in the half
//       second after each knock.
//   sound_latency --no-smoothing [knocks]
//       smoothing brought to 0 first with the [ key, as an operator would:
//       "to map" is then the first shown live map whose peak is the knock's
//       cell.
//
// Knocks default to 10; a run takes about 8 + 4 x knocks seconds. With
// DISPLAY set (e.g. under xvfb-run -a) the loop shows its window; without
// one it composes the canvas and paces itself as the program does. Detected
// sounds are not handed to clip assembly, so the loop stays live.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

void PrintSummary(const char* what, const std::vector<double>& v, int knocks) {
  if (v.empty()) {
    std::printf("%-14s none of %d knocks\n", what, knocks);
    return;
  }
  std::printf("%-14s median %6.1f ms  worst %6.1f ms  (%zu of %d knocks)\n", what, 1000.0 * Median(v),
              1000.0 * *std::max_element(v.begin(), v.end()), v.size(), knocks);
}

int PeakCell(const std::vector<float>& map) {
  return static_cast<int>(std::max_element(map.begin(), map.end()) - map.begin());
}

struct KnockSeen {
  double toMap = -1.0;      // first shown map that peaks at the knock
  double toOwnMap = -1.0;   // first shown map whose newest block does
  int shownPeak = -1;       // the shown map's peak cell then
  double toDetected = -1.0;
};

}  // namespace

int main(int argc, char** argv) {
  bool noSmoothing = false;
  int knocks = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-smoothing") == 0) {
      noSmoothing = true;
    } else {
      knocks = std::max(1, std::atoi(argv[i]));
    }
  }
  TheOptions.simulate = true;

  LiveLoop loop;
  loop.SetUp();
  if (noSmoothing) {
    while (loop.smoothing > 0.0) loop.HandleKey('[', NowSeconds());
  }
  const SceneTruth& truth = SimulatedSceneTruth();
  const int knockCell = kMapColumns * truth.knock.cellRow + truth.knock.cellColumn;

  std::vector<KnockSeen> seen(static_cast<std::size_t>(knocks));
  Srp own;
  own.band = loop.srp.band;
  own.focalPixels = loop.srp.focalPixels;
  own.Init(loop.sampleRate);
  std::int64_t lastMaps = loop.maps;
  const double runStart = NowSeconds();
  const std::int64_t turns0 = loop.turns;
  const std::int64_t maps0 = loop.maps;
  double lastTrigger = loop.trigger.lastTriggerTime;
  const double end = KnockArrivalTime(truth, knocks - 1) + 1.0;
  while (NowSeconds() < end && !loop.stopRequested) {
    loop.Turn();
    loop.trigger.pendingTrigger = -1;
    const double shown = loop.shownTime;
    // The knock whose arrival is the latest before this turn showed.
    int j = -1;
    for (int k = 0; k < knocks && KnockArrivalTime(truth, k) <= shown; ++k) j = k;
    const bool newMap = loop.maps != lastMaps;
    lastMaps = loop.maps;
    if (j < 0) continue;
    KnockSeen& s = seen[static_cast<std::size_t>(j)];
    const double arrival = KnockArrivalTime(truth, j);
    if (loop.trigger.lastTriggerTime != lastTrigger) {
      lastTrigger = loop.trigger.lastTriggerTime;
      if (s.toDetected < 0.0 && lastTrigger >= arrival) s.toDetected = lastTrigger - arrival;
    }
    if (!loop.mapShown) continue;
    if (s.toMap < 0.0 && PeakCell(loop.srp.map) == knockCell) s.toMap = shown - arrival;
    if (newMap && s.toOwnMap < 0.0 && shown - arrival < 0.5) {
      own.Process(loop.liveBlock.data(), 0.0);
      if (PeakCell(own.map) == knockCell) {
        s.toOwnMap = shown - arrival;
        s.shownPeak = PeakCell(loop.srp.map);
      }
    }
  }
  const double runTime = NowSeconds() - runStart;
  const double turnsPerSecond = static_cast<double>(loop.turns - turns0) / runTime;
  const double mapsPerSecond = static_cast<double>(loop.maps - maps0) / runTime;
  const bool window = loop.windowShown;
  const double smoothing = loop.smoothing;
  loop.TearDown();

  std::printf("\nsound-to-screen latency, %s, smoothing %.2f, %d knocks at cell (%d, %d)\n",
              window ? "with a window" : "without a window", smoothing, knocks, truth.knock.cellColumn,
              truth.knock.cellRow);
  std::printf("knock  arrival (s)  to map (ms)  to own map (ms)  shown peak  to detected (ms)\n");
  std::vector<double> maps;
  std::vector<double> ownMaps;
  std::vector<double> detections;
  auto column = [](double v, int width, std::vector<double>& all) {
    if (v >= 0.0) {
      std::printf("  %*.1f", width, 1000.0 * v);
      all.push_back(v);
    } else {
      std::printf("  %*s", width, "none");
    }
  };
  for (int j = 0; j < knocks; ++j) {
    const KnockSeen& s = seen[static_cast<std::size_t>(j)];
    std::printf("%5d  %11.3f", j, KnockArrivalTime(truth, j) - truth.startTime);
    column(s.toMap, 11, maps);
    column(s.toOwnMap, 15, ownMaps);
    if (s.shownPeak >= 0) {
      std::printf("  %4d, %-4d", s.shownPeak % kMapColumns, s.shownPeak / kMapColumns);
    } else {
      std::printf("  %10s", "-");
    }
    column(s.toDetected, 15, detections);
    std::printf("\n");
  }
  PrintSummary("to map", maps, knocks);
  PrintSummary("to own map", ownMaps, knocks);
  PrintSummary("to detected", detections, knocks);
  std::printf("turns %.0f /s, maps %.1f /s\n", turnsPerSecond, mapsPerSecond);
  return 0;
}
