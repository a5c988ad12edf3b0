#include "audio/audio_ring.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t kFrameBytes = sizeof(float) * AudioRing::kChannels;

}  // namespace

AudioRing::AudioRing() : samples(static_cast<std::size_t>(kCapacityFrames) * kChannels, 0.0f) {}

void AudioRing::AppendPacket(const float* data, uint32_t frames, int deviceChannels, bool silent,
                             double packetTime) {
  std::lock_guard<std::mutex> lock(mutex);
  anchorIndex = totalFrames;
  anchorTime = packetTime;

  // Of a packet longer than the ring only its last kCapacityFrames frames
  // survive; writing the others first would change nothing.
  uint64_t skipped = frames > kCapacityFrames ? frames - kCapacityFrames : 0;
  uint64_t slot = (writePos + skipped) % kCapacityFrames;
  uint64_t left = frames - skipped;
  const float* source =
      silent ? nullptr : data + skipped * static_cast<uint64_t>(deviceChannels);
  while (left > 0) {
    // At most two contiguous pieces: up to the end of the storage, then from
    // its start.
    uint64_t piece = std::min<uint64_t>(left, kCapacityFrames - slot);
    float* target = samples.data() + slot * kChannels;
    if (silent) {
      std::memset(target, 0, piece * kFrameBytes);
    } else if (deviceChannels == kChannels) {
      std::memcpy(target, source, piece * kFrameBytes);
      source += piece * kChannels;
    } else {
      for (uint64_t i = 0; i < piece; ++i) {
        std::memcpy(target + i * kChannels, source, kFrameBytes);
        source += deviceChannels;
      }
    }
    slot = (slot + piece) % kCapacityFrames;
    left -= piece;
  }
  writePos = slot;
  totalFrames += frames;
}

int64_t AudioRing::TotalFrames() const {
  std::lock_guard<std::mutex> lock(mutex);
  return totalFrames;
}

bool AudioRing::CopyLatest(float* out) const {
  std::lock_guard<std::mutex> lock(mutex);
  if (totalFrames < kLatestFrames) return false;
  CopySlots((writePos + kCapacityFrames - kLatestFrames) % kCapacityFrames, kLatestFrames, out);
  return true;
}

bool AudioRing::CopyRange(int64_t start, int count, float* out) const {
  std::lock_guard<std::mutex> lock(mutex);
  // start > totalFrames - count rather than start + count > totalFrames: no
  // overflow for any start.
  if (count < 0 || start < 0 || start < totalFrames - kCapacityFrames ||
      start > totalFrames - count) {
    return false;
  }
  CopySlots(static_cast<uint64_t>(start % kCapacityFrames), count, out);
  return true;
}

AudioAnchor AudioRing::GetAnchor() const {
  std::lock_guard<std::mutex> lock(mutex);
  AudioAnchor anchor;
  anchor.anchorIndex = anchorIndex;
  anchor.anchorTime = anchorTime;
  return anchor;
}

void AudioRing::CopySlots(uint64_t first, int64_t count, float* out) const {
  uint64_t slot = first;
  uint64_t left = static_cast<uint64_t>(count);
  while (left > 0) {
    uint64_t piece = std::min<uint64_t>(left, kCapacityFrames - slot);
    std::memcpy(out, samples.data() + slot * kChannels, piece * kFrameBytes);
    out += piece * kChannels;
    slot = (slot + piece) % kCapacityFrames;
    left -= piece;
  }
}
