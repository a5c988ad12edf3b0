#include "audio/audio_ring.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

constexpr std::size_t kFrameBytes = sizeof(float) * AudioRing::kChannels;

}  // namespace

AudioRing::AudioRing() : samples(static_cast<std::size_t>(kCapacityFrames) * kChannels, 0.0f) {}

bool AudioRing::SizeForRate(int32_t sampleRate) {
  const int64_t frames = std::max<int64_t>(kCapacityFrames, 2 * static_cast<int64_t>(sampleRate));
  std::lock_guard<std::mutex> lock(mutex);
  if (frames != capacity) {
    // A device rate the machine cannot hold two seconds of keeps the ring it
    // had rather than ending the capture thread.
    try {
      std::vector<float>(static_cast<std::size_t>(frames) * kChannels, 0.0f).swap(samples);
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    capacity = frames;
  } else {
    std::fill(samples.begin(), samples.end(), 0.0f);
  }
  writePos = 0;
  totalFrames = 0;
  anchorIndex = 0;
  anchorTime = 0.0;
  return true;
}

int64_t AudioRing::CapacityFrames() const {
  std::lock_guard<std::mutex> lock(mutex);
  return capacity;
}

void AudioRing::AppendPacket(const float* data, uint32_t frames, int deviceChannels, bool silent,
                             double packetTime) {
  std::lock_guard<std::mutex> lock(mutex);
  anchorIndex = totalFrames;
  anchorTime = packetTime;

  // Of a packet longer than the ring only its last `capacity` frames
  // survive; writing the others first would change nothing.
  uint64_t skipped = frames > capacity ? frames - capacity : 0;
  uint64_t slot = (writePos + skipped) % capacity;
  uint64_t left = frames - skipped;
  const float* source =
      silent ? nullptr : data + skipped * static_cast<uint64_t>(deviceChannels);
  while (left > 0) {
    // At most two contiguous pieces: up to the end of the storage, then from
    // its start.
    uint64_t piece = std::min<uint64_t>(left, capacity - slot);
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
    slot = (slot + piece) % capacity;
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
  CopySlots((writePos + capacity - kLatestFrames) % capacity, kLatestFrames, out);
  return true;
}

bool AudioRing::CopyRange(int64_t start, int count, float* out) const {
  std::lock_guard<std::mutex> lock(mutex);
  // start > totalFrames - count rather than start + count > totalFrames: no
  // overflow for any start.
  if (count < 0 || start < 0 || start < totalFrames - capacity ||
      start > totalFrames - count) {
    return false;
  }
  CopySlots(static_cast<uint64_t>(start % capacity), count, out);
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
    uint64_t piece = std::min<uint64_t>(left, capacity - slot);
    std::memcpy(out, samples.data() + slot * kChannels, piece * kFrameBytes);
    out += piece * kChannels;
    slot = (slot + piece) % capacity;
    left -= piece;
  }
}
