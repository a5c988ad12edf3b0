#pragma once
// The replay clock's pieces that do not need the window: the speed table,
// the clock step and the choice of the clip frame for a play position.

#include <vector>

struct ReplaySpeed {
  double speed;       // play seconds per wall-clock second
  const char* label;  // as the title and the log show it
};
constexpr int kReplaySpeeds = 5;
extern const ReplaySpeed kReplaySpeedTable[kReplaySpeeds];

// The play position after elapsed wall-clock seconds at speed: past +0.5 s
// the clip starts again at -0.5 s (the overshoot is dropped).
double AdvancePosition(double position, double elapsed, double speed);

// The index of the frame nearest to time q in ascending frameTimes (on equal
// distance the later one); -1 when there are no frames.
int ChooseFrame(const std::vector<double>& frameTimes, double q);
