/*
 * Reduces the frame history to one clock offset, so that later frame times depend on sequence
 * numbers alone and not on transfer jitter.
 */
#include "camera/frame_time.h"

#include <algorithm>

double FrameTimeBase(const double* receiveTimes, const std::int64_t* sequences,
                     std::size_t count) {
  double base = kNoFrameTimeBase;
  for (std::size_t k = 0; k < count; ++k) {
    // Frame 10 received at 5.013 gives 5.003, frame 11 at 5.012 gives 5.001; the smaller wins.
    base = std::min(base, receiveTimes[k] - static_cast<double>(sequences[k]) / 1000.0);
  }
  return base;
}

double FrameTimeBase(const Camera& camera) {
  const std::size_t fill = std::min<std::size_t>(
      {static_cast<std::size_t>(camera.ringFill), camera.ringTimes.size(), camera.ringSeqs.size()});
  // A source with latency delivers each frame that much after it was taken.
  return FrameTimeBase(camera.ringTimes.data(), camera.ringSeqs.data(), fill) -
         camera.latencySeconds;
}
