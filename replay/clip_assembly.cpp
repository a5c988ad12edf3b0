#include "replay/clip_assembly.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "camera/frame_time.h"
#include "diag/log.h"
#include "diag/platform.h"
#include "diag/stamps.h"
#include "imaging/acoustic_map.h"

namespace {

constexpr int kChannels = 16;
// Audio around the excerpt: the window reaches 2,048 frames beyond half a
// second on each side, so the map block and the excerpt stay inside it.
constexpr std::int64_t kWindowMargin = 2048;
// The sound may lie up to 5 ms (at 48 kHz) before the trigger point and up
// to 20 ms after it.
constexpr std::int64_t kSearchBefore = 240;
constexpr std::int64_t kSearchAfter = 960;
// The map block starts this many frames before the peak sample.
constexpr std::int64_t kBlockLead = 512;
constexpr int kTimelineColumns = 800;
// Frames within this many seconds of the sound belong to the clip.
constexpr double kFrameReach = 0.503;

int RateOf(const AudioCapture& audio) { return audio.sampleRate > 0 ? audio.sampleRate : 48000; }

}  // namespace

void AssembleClip(Clip& clip, AudioCapture& audio, Srp& srp, Camera& camera, bool cameraOk,
                  std::int64_t triggerSample) {
  const int rate = RateOf(audio);
  const std::int64_t half = static_cast<std::int64_t>(rate * 0.5);
  const std::int64_t n = 2 * half + 2 * kWindowMargin;
  const std::int64_t from = triggerSample - half - kWindowMargin;

  // The window, interleaved; the ring's lock is held only inside the copy.
  std::vector<float> window(static_cast<std::size_t>(n) * kChannels, 0.0f);
  if (!audio.ring.CopyRange(from, static_cast<int>(n), window.data())) {
    LogPrint("replay: audio is not available");
    return;
  }

  // Mono: the channels' mean, then the window's average removed.
  std::vector<float> mono(static_cast<std::size_t>(n));
  double sum = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    const float* frame = window.data() + i * kChannels;
    float s = 0.0f;
    for (int ch = 0; ch < kChannels; ++ch) s += frame[ch];
    mono[static_cast<std::size_t>(i)] = s * 0.0625f;
    sum += mono[static_cast<std::size_t>(i)];
  }
  const float mean = static_cast<float>(sum / static_cast<double>(n));
  for (float& m : mono) m -= mean;

  // The first strictly loudest sample near the trigger point; silence
  // keeps the trigger point.
  const std::int64_t trigIdx = half + kWindowMargin;
  std::int64_t peak = trigIdx;
  float loudest = 0.0f;
  for (std::int64_t i = std::max<std::int64_t>(0, trigIdx - kSearchBefore),
                    end = std::min(n, trigIdx + kSearchAfter);
       i < end; ++i) {
    const float a = std::fabs(mono[static_cast<std::size_t>(i)]);
    if (a > loudest) {
      loudest = a;
      peak = i;
    }
  }

  // The sound's absolute index and the clock anchor. The rate does not
  // change once capture runs; the anchor comes under the ring's lock.
  const std::int64_t soundSample = from + peak;
  const int anchorRate = RateOf(audio);
  const AudioAnchor anchor = audio.ring.GetAnchor();

  // This block's map and level alone; the live map carries on afterwards.
  // At any real device rate the block lies inside the window; at rates below
  // about 900 Hz it would not, and is pulled back to the window's end.
  const std::int64_t blockStart = std::min(peak - kBlockLead, n - kSrpBlockFrames);
  clip.mapBlockStart = std::max<std::int64_t>(0, blockStart);
  if (srp.method->averages) {
    // A method that averages over time makes the clip's map from the
    // clip's own audio before the block, with a beamformer of its own (the
    // live average carries on untouched) that renews every root.
    Srp own = srp;
    own.rootRenewal = 1;
    clip.level = MapOfBlockAt(own, window.data(), clip.mapBlockStart, AverageLeadFrames(own));
    clip.map = own.CopyMap();
    clip.peakLevel = own.PeakLevel();
  } else {
    const cv::Mat saved = srp.CopyMap();
    clip.level = MapOfBlockAt(srp, window.data(), clip.mapBlockStart, 0);
    clip.map = srp.CopyMap();
    clip.peakLevel = srp.PeakLevel();
    if (srp.map.size() == saved.total()) {
      std::memcpy(srp.map.data(), saved.ptr<float>(), saved.total() * sizeof(float));
    }
  }
  clip.band = srp.band;
  clip.method = srp.method;
  clip.averageSeconds = srp.averageSeconds;
  clip.exponent = srp.exponent;
  clip.soundFrame = peak;
  clip.mirror = srp.mirror;
  clip.flip = srp.flip;
  clip.focalPixels = srp.focalPixels;

  // The peak pixel: the first maximum in row order.
  cv::Point cell;
  cv::minMaxLoc(clip.map, nullptr, nullptr, nullptr, &cell);
  const cv::Point pixel = MapCellToPixel(cell.x, cell.y);
  clip.peakX = pixel.x;
  clip.peakY = pixel.y;

  // The timeline's waveform summary over the one-second excerpt.
  const std::int64_t lo = peak - half;
  const std::int64_t hi = peak + half;
  float norm = 1e-6f;
  for (std::int64_t i = lo; i < hi; ++i) norm = std::max(norm, std::fabs(mono[static_cast<std::size_t>(i)]));
  clip.waveMin.assign(kTimelineColumns, 0.0f);
  clip.waveMax.assign(kTimelineColumns, 0.0f);
  for (std::int64_t k = 0; k < kTimelineColumns; ++k) {
    const std::int64_t a = lo + (k * 2 * half) / kTimelineColumns;
    const std::int64_t b = lo + ((k + 1) * 2 * half) / kTimelineColumns;
    float mn = 0.0f;
    float mx = 0.0f;
    for (std::int64_t i = a; i < b; ++i) {
      mn = std::min(mn, mono[static_cast<std::size_t>(i)]);
      mx = std::max(mx, mono[static_cast<std::size_t>(i)]);
    }
    clip.waveMin[static_cast<std::size_t>(k)] = mn / norm;
    clip.waveMax[static_cast<std::size_t>(k)] = mx / norm;
  }

  // The camera frames within reach of the sound, on the sound's clock.
  // The frames are chosen under the camera's mutex, their buffers made with
  // the mutex released, and the frames copied under it again: allocating
  // 1,000 buffers of a first clip took a third of a second, long enough for
  // the transfer callback, waiting for the mutex, to lose frames. A slot
  // overwritten in between (which needs about a second) is left out. The
  // clip's existing buffers are reused, so a clip replaced by the next one
  // allocates nothing.
  clip.frameTimes.clear();
  std::size_t kept = 0;
  if (cameraOk) {
    struct Near {
      double rel;
      std::size_t slot;
      std::int64_t sequence;
      std::size_t bytes;
    };
    std::vector<Near> near;
    near.reserve(static_cast<std::size_t>(camera.historyFrames));
    {
      std::lock_guard<std::mutex> lock(camera.mutex);
      const double soundTime =
          static_cast<double>(soundSample - anchor.anchorIndex) / anchorRate + anchor.anchorTime;
      const double base = FrameTimeBase(camera);
      const std::size_t fill = std::min<std::size_t>(
          {static_cast<std::size_t>(camera.ringFill), camera.ring.size(), camera.ringTimes.size(),
           camera.ringSeqs.size()});
      for (std::size_t k = 0; k < fill; ++k) {
        const double rel = static_cast<double>(camera.ringSeqs[k]) / 1000.0 + base - soundTime;
        if (std::fabs(rel) <= kFrameReach) {
          near.push_back({rel, k, camera.ringSeqs[k], camera.ring[k].size()});
        }
      }
    }
    // By time, equal times by slot.
    std::sort(near.begin(), near.end(), [](const Near& a, const Near& b) {
      return a.rel < b.rel || (a.rel == b.rel && a.slot < b.slot);
    });
    clip.frames.resize(near.size());
    for (std::size_t i = 0; i < near.size(); ++i) clip.frames[i].resize(near[i].bytes);
    clip.frameTimes.reserve(near.size());
    std::lock_guard<std::mutex> lock(camera.mutex);
    for (const Near& n : near) {
      const std::vector<std::uint8_t>& slot = camera.ring[n.slot];
      if (camera.ringSeqs[n.slot] != n.sequence || slot.size() != n.bytes) continue;
      std::copy(slot.begin(), slot.end(), clip.frames[kept].begin());
      clip.frameTimes.push_back(n.rel);
      ++kept;
    }
  }
  clip.frames.resize(kept);

  // The excerpt, its rate, the stamp.
  clip.audio.assign(mono.begin() + lo, mono.begin() + hi);
  clip.sampleRate = rate;
  clip.audio16 = std::move(window);
  char stamp[64];
  FormatFileStamp(ReadLocalTime(), stamp);
  clip.stamp = stamp;
  clip.valid = true;

  LogPrint("replay: sound at sample %lld (%.1f dBFS, peak pixel (%d, %d)), %zu frames from %.3f to "
           "%.3f s",
           static_cast<long long>(soundSample), clip.level, clip.peakX, clip.peakY,
           clip.frameTimes.size(), clip.frameTimes.empty() ? 0.0 : clip.frameTimes.front(),
           clip.frameTimes.empty() ? 0.0 : clip.frameTimes.back());
}
