#include "replay/map_track.h"

#include <algorithm>
#include <cmath>

#include "diag/platform.h"
#include "replay/clip.h"

namespace {

constexpr double kReach = 0.5;  // s either side of the sound
constexpr double kLevelFloor = 1e-24;

// The mean square of the window's frames (the last windowFrames of the
// block), in dBFS: what the threshold is compared with.
double WindowLevel(const float* block, int windowFrames) {
  const float* p = block + static_cast<std::size_t>(kSrpBlockFrames - windowFrames) * kSrpChannels;
  const std::size_t n = static_cast<std::size_t>(windowFrames) * kSrpChannels;
  double mean[kSrpChannels] = {};
  for (std::size_t i = 0; i < n; ++i) mean[i % kSrpChannels] += p[i];
  for (double& m : mean) m /= windowFrames;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double e = p[i] - mean[i % kSrpChannels];
    sum += e * e;
  }
  return 10.0 * std::log10(sum / static_cast<double>(n) + kLevelFloor);
}

}  // namespace

std::shared_ptr<ClipMapTrack> StartMapTrack(const Clip& clip, int windowFrames) {
  const std::int64_t frames = static_cast<std::int64_t>(clip.audio16.size() / kSrpChannels);
  if (frames < kSrpBlockFrames || clip.sampleRate <= 0) return nullptr;
  auto track = std::make_shared<ClipMapTrack>();
  track->windowFrames = windowFrames;
  track->firstTime = -kReach;
  track->count = static_cast<int>(std::lround(2.0 * kReach / track->step)) + 1;
  track->maps.assign(static_cast<std::size_t>(track->count) * kMapCells, 0.0f);
  track->levels.assign(static_cast<std::size_t>(track->count), -240.0f);
  track->peakLevels.assign(static_cast<std::size_t>(track->count), -240.0f);
  Srp& srp = track->srp;
  srp.band = clip.band;
  srp.mirror = clip.mirror;
  srp.flip = clip.flip;
  srp.focalPixels = clip.focalPixels;
  srp.method = clip.method;
  srp.averageSeconds = clip.averageSeconds;
  srp.exponent = clip.exponent;
  srp.windowFrames = windowFrames;
  srp.Init(clip.sampleRate);
  return track;
}

bool ContinueMapTrack(ClipMapTrack& track, const Clip& clip, double seconds) {
  // A complete track is not touched again: a save job may be reading it.
  if (MapTrackComplete(track)) return true;
  const double start = NowSeconds();
  const std::int64_t frames = static_cast<std::int64_t>(clip.audio16.size() / kSrpChannels);
  while (track.madeCount < track.count) {
    const int i = track.madeCount;  // made in time order
    const double t = track.firstTime + i * track.step;
    // The block whose newest frame is the moment's.
    const std::int64_t end = clip.soundFrame + static_cast<std::int64_t>(std::lround(t * clip.sampleRate));
    const std::int64_t first = std::clamp<std::int64_t>(end - kSrpBlockFrames, 0, frames - kSrpBlockFrames);
    const float* block = clip.audio16.data() + static_cast<std::size_t>(first) * kSrpChannels;
    Srp& srp = track.srp;
    // Each window alone, whatever the method averages otherwise.
    srp.ResetAverage();
    srp.Process(block, 0.0);
    std::copy(srp.map.begin(), srp.map.end(), track.maps.begin() + static_cast<std::ptrdiff_t>(i) * kMapCells);
    track.levels[static_cast<std::size_t>(i)] = static_cast<float>(WindowLevel(block, track.windowFrames));
    track.peakLevels[static_cast<std::size_t>(i)] = static_cast<float>(srp.PeakLevel());
    ++track.madeCount;
    if (NowSeconds() - start >= seconds) break;
  }
  track.seconds += NowSeconds() - start;
  if (MapTrackComplete(track)) track.srp = Srp();  // its tables are not needed any more
  return MapTrackComplete(track);
}

int NearestTrackMap(const ClipMapTrack& track, double t) {
  if (track.madeCount == 0) return -1;
  const int want = std::clamp(static_cast<int>(std::floor((t - track.firstTime) / track.step + 0.5)), 0,
                              track.count - 1);
  // Maps are made in time order: the nearest made one is the wanted one or
  // the last made.
  return std::min(want, track.madeCount - 1);
}

bool TrackMapOnCell(const ClipMapTrack& track, int i, int column, int row, double threshold) {
  if (track.levels[static_cast<std::size_t>(i)] < threshold) return false;
  const float* m = track.maps.data() + static_cast<std::size_t>(i) * kMapCells;
  const int peak = static_cast<int>(std::max_element(m, m + kMapCells) - m);
  return peak == row * kMapColumns + column && m[peak] > 0.0f;
}

int FirstTrackMapAt(const ClipMapTrack& track, int column, int row, double threshold) {
  for (int i = 0; i < track.madeCount; ++i) {
    if (TrackMapOnCell(track, i, column, row, threshold)) return i;
  }
  return -1;
}
