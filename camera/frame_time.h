#pragma once
// The frame time model: camera frames and audio samples on the one clock,
// NowSeconds.
//
// The camera takes frames at exactly 1,000 per second, so the frame with
// unwrapped sequence number s was taken at T0 + s / 1000 s, and it arrives a
// varying transfer delay later. Over the history, the smallest receive time -
// s / 1000 belongs to the frame that arrived with the least delay; taken as
// the base, it gives every frame the time base + s / 1000: exact 1 ms steps,
// free of the transfer's jitter. An audio sample is placed by the anchor of
// the audio ring (the absolute index and capture time of one sample).

#include <cstddef>
#include <cstdint>

#include "camera/camera.h"

// The base when there is no frame to take it from: every frame time computed
// from it lies far in the future, so no frame is near any sound.
constexpr double kNoFrameTimeBase = 1e300;

// The minimum of receiveTimes[k] - sequences[k] / 1000 over k = 0 ..
// count - 1, starting from kNoFrameTimeBase. Pure; any thread.
double FrameTimeBase(const double* receiveTimes, const std::int64_t* sequences,
                     std::size_t count);

// The same over the valid history slots of `camera`, computed anew on each
// call, less the camera's latencySeconds. Requires: the caller holds camera.mutex (and no other lock), so that
// the history does not move under it.
double FrameTimeBase(const Camera& camera);

// Time on NowSeconds at which the frame with unwrapped sequence number
// `sequence` was taken.
inline double FrameTime(double frameTimeBase, std::int64_t sequence) {
  return frameTimeBase + static_cast<double>(sequence) / 1000.0;
}

// Capture time on NowSeconds of the audio sample with absolute index
// `index`, from the ring's anchor (`anchorIndex` captured at `anchorTime`)
// and the sample rate.
inline double AudioSampleTime(std::int64_t index, std::int64_t anchorIndex, double anchorTime,
                              double sampleRate) {
  return anchorTime + static_cast<double>(index - anchorIndex) / sampleRate;
}
