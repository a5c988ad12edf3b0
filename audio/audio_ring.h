#pragma once
// The audio sample ring: the last two seconds of the 16 microphone channels
// (at least 96,000 frames), addressed by absolute frame index, with the
// capture time of the newest packet.
//
// Thread safety: the capture thread is the only writer (AppendPacket); the
// main thread reads. Every operation takes the ring's mutex for its whole
// duration, copying included, and takes no other lock while it holds it, so
// a reader never sees half a packet and the anchor always matches the total.

#include <cstdint>
#include <mutex>
#include <vector>

// Where the newest packet sits on the clock: frame anchorIndex was captured at
// anchorTime seconds on NowSeconds, and frame i at
// anchorTime + (i - anchorIndex) / sampleRate.
struct AudioAnchor {
  int64_t anchorIndex = 0;  // absolute index of the newest packet's first frame
  double anchorTime = 0.0;  // its capture time, seconds on NowSeconds
};

class AudioRing {
 public:
  static constexpr int kChannels = 16;               // floats per stored frame
  // The capacity until SizeForRate, and the least it sets: 2 s at 48 kHz.
  static constexpr int64_t kCapacityFrames = 96000;
  static constexpr int kLatestFrames = 2048;         // frames of CopyLatest

  // All samples zero, nothing appended yet, anchor (0, 0). Allocates the
  // storage of kCapacityFrames frames (6,144,000 bytes).
  AudioRing();

  // Sizes the ring for a device rate: two seconds of it, at least
  // kCapacityFrames frames, all zero, nothing appended. A clip's window (the
  // rate plus 4,096 frames) then fits at every rate. Returns false, leaving
  // the ring as it was, when the storage cannot be allocated. Capture thread,
  // before the first AppendPacket.
  bool SizeForRate(int32_t sampleRate);

  // The number of frames the ring holds. Any thread.
  int64_t CapacityFrames() const;

  AudioRing(const AudioRing&) = delete;
  AudioRing& operator=(const AudioRing&) = delete;

  // Appends frames device frames of deviceChannels interleaved floats: the
  // first 16 floats of each are stored, the rest dropped; a silent packet
  // stores zeros and data is not read. The packet's first frame gets index
  // TotalFrames() and becomes the anchor, captured at packetTime. A packet
  // longer than the ring leaves its last CapacityFrames() frames.
  // Requires: deviceChannels >= 16; data holds frames * deviceChannels floats
  // unless silent. Capture thread only.
  void AppendPacket(const float* data, uint32_t frames, int deviceChannels, bool silent,
                    double packetTime);

  // The number of frames appended so far: the absolute index one past the
  // newest frame. Any thread.
  int64_t TotalFrames() const;

  // Copies the newest 2,048 frames, oldest first, to out (32,768 floats).
  // Returns false, leaving out untouched, while fewer than 2,048 frames have
  // been appended. Any thread.
  bool CopyLatest(float* out) const;

  // Copies absolute frames start .. start + count - 1 to out (count * 16
  // floats). Returns false, copying nothing, when count is negative, start is
  // negative, start has already been overwritten (start < TotalFrames() -
  // CapacityFrames()) or the end has not arrived yet (start + count >
  // TotalFrames()).
  // A count of 0 with a start in range returns true. Any thread.
  bool CopyRange(int64_t start, int count, float* out) const;

  // The anchor of the newest packet; (0, 0) before the first. Any thread.
  AudioAnchor GetAnchor() const;

 private:
  // Copies count frames starting at ring slot first (wrapping) to out.
  void CopySlots(uint64_t first, int64_t count, float* out) const;

  mutable std::mutex mutex;  // guards every member below
  int64_t capacity = kCapacityFrames;
  std::vector<float> samples;  // capacity * kChannels floats
  uint64_t writePos = 0;       // slot of the next frame = totalFrames mod capacity
  int64_t totalFrames = 0;
  int64_t anchorIndex = 0;
  double anchorTime = 0.0;
};
