/*
 * Steps a play position round a one-second loop and finds the frame nearest to it, keeping no
 * state between calls.
 */
#include "app/replay_control.h"

#include <algorithm>
#include <cmath>

const ReplaySpeed kReplaySpeedTable[kReplaySpeeds] = {
    {1.0, "1x"}, {0.1, "1/10"}, {1.0 / 30.0, "1/30"}, {0.01, "1/100"}, {0.001, "1/1000"},
};

double AdvancePosition(double position, double elapsed, double speed) {
  position += elapsed * speed;
  if (position > 0.5) position = -0.5;
  return position;
}

int ChooseFrame(const std::vector<double>& frameTimes, double q) {
  if (frameTimes.empty()) return -1;
  auto it = std::lower_bound(frameTimes.begin(), frameTimes.end(), q);
  int i = it == frameTimes.end() ? static_cast<int>(frameTimes.size()) - 1
                                 : static_cast<int>(it - frameTimes.begin());
  // lower_bound gives the first time not below q, so only its predecessor can be nearer: times 0
  // and 10 with q = 4 give index 0.
  if (i > 0 && std::fabs(frameTimes[i] - q) > std::fabs(frameTimes[i - 1] - q)) --i;
  return i;
}
