#include "app/smoothing_steps.h"

namespace {

constexpr double kSteps[] = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95};
constexpr int kStepCount = sizeof kSteps / sizeof kSteps[0];
// Settings this close count as the same step (they are sums of tenths).
constexpr double kSame = 1e-6;

}  // namespace

double NextSmoothing(double smoothing, int direction) {
  if (direction > 0) {
    for (int i = 0; i < kStepCount; ++i) {
      if (kSteps[i] > smoothing + kSame) return kSteps[i];
    }
    return kSteps[kStepCount - 1];
  }
  for (int i = kStepCount - 1; i >= 0; --i) {
    if (kSteps[i] < smoothing - kSame) return kSteps[i];
  }
  return kSteps[0];
}
