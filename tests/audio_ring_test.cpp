#include "audio/audio_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

constexpr int kCh = AudioRing::kChannels;

// The sample every test writes for (absolute frame, channel): unique, exact in
// float, and never zero, so a zero-filled or shifted slot shows.
float SampleOf(int64_t frame, int channel) {
  return static_cast<float>((frame % 100000) * 32 + channel + 1);
}

// A packet of frames device frames of `channels` floats whose first 16 carry
// SampleOf(first + i, c) and whose extra channels carry -1.
std::vector<float> MakePacket(int64_t first, uint32_t frames, int channels = kCh) {
  std::vector<float> data(static_cast<std::size_t>(frames) * channels, -1.0f);
  for (uint32_t i = 0; i < frames; ++i) {
    for (int c = 0; c < kCh; ++c) data[i * channels + c] = SampleOf(first + i, c);
  }
  return data;
}

// Appends frames in packets of at most `packet` frames, each stamped with its
// first frame index / 48000.
void AppendFrames(AudioRing& ring, int64_t frames, uint32_t packet = 480) {
  int64_t done = ring.TotalFrames();
  int64_t end = done + frames;
  while (done < end) {
    uint32_t n = static_cast<uint32_t>(std::min<int64_t>(packet, end - done));
    std::vector<float> data = MakePacket(done, n);
    ring.AppendPacket(data.data(), n, kCh, false, done / 48000.0);
    done += n;
  }
}

// Checks that out holds absolute frames first .. first + count - 1.
::testing::AssertionResult HoldsFrames(const std::vector<float>& out, int64_t first, int count) {
  for (int i = 0; i < count; ++i) {
    for (int c = 0; c < kCh; ++c) {
      float got = out[static_cast<std::size_t>(i) * kCh + c];
      if (got != SampleOf(first + i, c)) {
        return ::testing::AssertionFailure()
               << "frame " << first + i << " channel " << c << ": " << got << " instead of "
               << SampleOf(first + i, c);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(AudioRingTest, EmptyRingRefusesEveryCopy) {
  AudioRing ring;
  EXPECT_EQ(ring.TotalFrames(), 0);
  std::vector<float> out(AudioRing::kLatestFrames * kCh, 7.0f);
  EXPECT_FALSE(ring.CopyLatest(out.data()));
  EXPECT_FALSE(ring.CopyRange(0, 1, out.data()));
  EXPECT_FALSE(ring.CopyRange(0, 240, out.data()));
  EXPECT_TRUE(ring.CopyRange(0, 0, out.data()));
  for (float v : out) ASSERT_EQ(v, 7.0f) << "a refused copy wrote into the destination";
  AudioAnchor anchor = ring.GetAnchor();
  EXPECT_EQ(anchor.anchorIndex, 0);
  EXPECT_EQ(anchor.anchorTime, 0.0);
}

TEST(AudioRingTest, CopyLatestNeedsFullBlockAndReturnsItOldestFirst) {
  AudioRing ring;
  std::vector<float> out(AudioRing::kLatestFrames * kCh, 7.0f);
  AppendFrames(ring, 2047);
  EXPECT_FALSE(ring.CopyLatest(out.data()));
  EXPECT_EQ(out[0], 7.0f);
  AppendFrames(ring, 1);
  ASSERT_TRUE(ring.CopyLatest(out.data()));
  EXPECT_TRUE(HoldsFrames(out, 0, 2048));
}

TEST(AudioRingTest, CopyLatestAcrossTheWrap) {
  AudioRing ring;
  // 97,000 frames: the newest 2,048 straddle the end of the storage.
  AppendFrames(ring, 97000, 1000);
  std::vector<float> out(AudioRing::kLatestFrames * kCh);
  ASSERT_TRUE(ring.CopyLatest(out.data()));
  EXPECT_TRUE(HoldsFrames(out, 97000 - 2048, 2048));
}

TEST(AudioRingTest, CopyRangeBoundsAfter100000Frames) {
  AudioRing ring;
  AppendFrames(ring, 100000);
  ASSERT_EQ(ring.TotalFrames(), 100000);
  struct Case {
    int64_t start;
    int count;
    bool ok;
  };
  const Case cases[] = {
      {4000, 10, true},     // the oldest frame still held
      {3999, 10, false},    // overwritten
      {99995, 5, true},     // ends with the newest frame
      {99996, 5, false},    // one frame not captured yet
      {4000, 96000, true},  // the whole ring, across the wrap
      {3999, 96001, false},
      {100000, 0, true},    // empty range at the end
      {-1, 1, false},
      {-1, 0, false},
      {5000, -1, false},
      {INT64_MAX, 1, false},  // must not overflow into a pass
      {INT64_MIN, 1, false},
  };
  std::vector<float> out(static_cast<std::size_t>(96001) * kCh, 7.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "CopyRange(" << c.start << ", " << c.count << ")");
    std::fill(out.begin(), out.end(), 7.0f);
    ASSERT_EQ(ring.CopyRange(c.start, c.count, out.data()), c.ok);
    if (c.ok) {
      EXPECT_TRUE(HoldsFrames(out, c.start, c.count));
    }
    EXPECT_EQ(out[static_cast<std::size_t>(c.ok ? c.count : 0) * kCh], 7.0f)
        << "copied beyond the range";
  }
}

// Two seconds of the device's rate, never less than the 96,000 frames of
// 48 kHz; a resized ring starts empty and keeps whole seconds across its wrap.
TEST(AudioRingTest, SizedForTheRateHoldsTwoSeconds) {
  struct Case {
    int32_t rate;
    int64_t capacity;
  };
  const Case cases[] = {{8000, 96000}, {44100, 96000}, {48000, 96000}, {48001, 96002},
                        {96000, 192000}, {192000, 384000}, {0, 96000}, {-5, 96000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    AudioRing ring;
    AppendFrames(ring, 1000);
    ASSERT_TRUE(ring.SizeForRate(c.rate));
    EXPECT_EQ(ring.CapacityFrames(), c.capacity);
    EXPECT_EQ(ring.TotalFrames(), 0);
    std::vector<float> block(static_cast<std::size_t>(AudioRing::kLatestFrames) * kCh);
    EXPECT_FALSE(ring.CopyLatest(block.data()));

    AppendFrames(ring, c.capacity + 12345, 4096);
    const int64_t total = ring.TotalFrames();
    const int64_t oldest = total - c.capacity;
    std::vector<float> out(static_cast<std::size_t>(c.capacity) * kCh);
    ASSERT_TRUE(ring.CopyRange(oldest, static_cast<int>(c.capacity), out.data()));
    // Spot checks: SampleOf repeats every 100,000 frames, so compare a few
    // frames at a time rather than the whole ring.
    for (int64_t at : {int64_t{0}, c.capacity / 3, c.capacity - 10}) {
      std::vector<float> part(out.begin() + at * kCh, out.begin() + (at + 10) * kCh);
      EXPECT_TRUE(HoldsFrames(part, oldest + at, 10)) << "at " << at;
    }
    EXPECT_FALSE(ring.CopyRange(oldest - 1, 1, out.data()));
  }
}

TEST(AudioRingTest, AnchorIsFirstFrameOfNewestPacket) {
  AudioRing ring;
  std::vector<float> a = MakePacket(0, 480);
  ring.AppendPacket(a.data(), 480, kCh, false, 10.25);
  std::vector<float> b = MakePacket(480, 100);
  ring.AppendPacket(b.data(), 100, kCh, false, 10.26);
  AudioAnchor anchor = ring.GetAnchor();
  EXPECT_EQ(anchor.anchorIndex, 480);
  EXPECT_EQ(anchor.anchorTime, 10.26);
  EXPECT_EQ(ring.TotalFrames(), 580);
}

TEST(AudioRingTest, SilentPacketStoresZerosAndAdvancesLikeAnyOther) {
  AudioRing ring;
  AppendFrames(ring, 1000);
  // The data pointer of a silent packet is not to be read: garbage here.
  std::vector<float> garbage(300 * kCh, 123.0f);
  ring.AppendPacket(garbage.data(), 300, kCh, true, 5.0);
  // And it may be null.
  ring.AppendPacket(nullptr, 200, kCh, true, 6.0);
  AppendFrames(ring, 10);
  EXPECT_EQ(ring.TotalFrames(), 1510);
  std::vector<float> out(1510 * kCh, 7.0f);
  ASSERT_TRUE(ring.CopyRange(0, 1510, out.data()));
  EXPECT_TRUE(HoldsFrames(out, 0, 1000));
  for (int i = 1000 * kCh; i < 1500 * kCh; ++i) ASSERT_EQ(out[i], 0.0f) << "float " << i;
  std::vector<float> tail(out.begin() + 1500 * kCh, out.end());
  EXPECT_TRUE(HoldsFrames(tail, 1500, 10));

  // A silent packet in front of older, non-zero contents of the same slots.
  AudioRing wrapped;
  AppendFrames(wrapped, 96000);
  wrapped.AppendPacket(nullptr, 50, kCh, true, 7.0);
  AudioAnchor anchor = wrapped.GetAnchor();
  EXPECT_EQ(anchor.anchorIndex, 96000);
  EXPECT_EQ(anchor.anchorTime, 7.0);
  std::vector<float> zeros(50 * kCh, 7.0f);
  ASSERT_TRUE(wrapped.CopyRange(96000, 50, zeros.data()));
  for (float v : zeros) ASSERT_EQ(v, 0.0f);
}

TEST(AudioRingTest, WideDeviceFramesKeepTheFirst16Channels) {
  for (int channels : {17, 18, 32}) {
    SCOPED_TRACE(::testing::Message() << channels << " channels");
    AudioRing ring;
    // Enough packets to cross the end of the storage.
    int64_t done = 0;
    while (done < 96500) {
      std::vector<float> data = MakePacket(done, 4000, channels);
      ring.AppendPacket(data.data(), 4000, channels, false, 0.0);
      done += 4000;
    }
    std::vector<float> out(96000 * kCh);
    ASSERT_TRUE(ring.CopyRange(done - 96000, 96000, out.data()));
    EXPECT_TRUE(HoldsFrames(out, done - 96000, 96000));
  }
}

TEST(AudioRingTest, PacketLongerThanTheRingKeepsItsLastFrames) {
  AudioRing ring;
  AppendFrames(ring, 1234);  // so that the long packet starts mid-storage
  const uint32_t kLong = 250000;
  for (int channels : {16, 18}) {
    SCOPED_TRACE(::testing::Message() << channels << " channels");
    int64_t first = ring.TotalFrames();
    std::vector<float> data = MakePacket(first, kLong, channels);
    ring.AppendPacket(data.data(), kLong, channels, false, 3.0);
    int64_t total = first + kLong;
    ASSERT_EQ(ring.TotalFrames(), total);
    EXPECT_EQ(ring.GetAnchor().anchorIndex, first);
    std::vector<float> out(96000 * kCh);
    EXPECT_FALSE(ring.CopyRange(total - 96001, 1, out.data()));
    ASSERT_TRUE(ring.CopyRange(total - 96000, 96000, out.data()));
    EXPECT_TRUE(HoldsFrames(out, total - 96000, 96000));
    // The write position went on from where the packet really ends.
    AppendFrames(ring, 10);
    std::vector<float> latest(AudioRing::kLatestFrames * kCh);
    ASSERT_TRUE(ring.CopyLatest(latest.data()));
    EXPECT_TRUE(HoldsFrames(latest, total + 10 - 2048, 2048));
  }
}

TEST(AudioRingTest, SlotsFollowTheAbsoluteIndexOverManyWraps) {
  // Odd packet sizes so that packets straddle the wrap at varying offsets.
  AudioRing ring;
  int64_t total = 0;
  const uint32_t sizes[] = {1, 479, 480, 1023, 7919};
  for (int round = 0; round < 120; ++round) {
    for (uint32_t n : sizes) {
      std::vector<float> data = MakePacket(total, n);
      ring.AppendPacket(data.data(), n, kCh, false, 0.0);
      total += n;
    }
  }
  ASSERT_GT(total, 3 * AudioRing::kCapacityFrames);
  std::vector<float> out(96000 * kCh);
  ASSERT_TRUE(ring.CopyRange(total - 96000, 96000, out.data()));
  EXPECT_TRUE(HoldsFrames(out, total - 96000, 96000));
  ASSERT_TRUE(ring.CopyRange(total - 777, 240, out.data()));
  EXPECT_TRUE(HoldsFrames(out, total - 777, 240));
}

// A reader never sees part of a packet: every packet carries one value in all
// its samples, and that value encodes its own first index, so a copy of the
// newest frames must show whole packets that match their indices and the
// anchor must belong to the total it came with. Run under ThreadSanitizer this
// also checks the locking.
TEST(AudioRingTest, ReadersSeeWholePacketsWhileTheWriterRuns) {
  AudioRing ring;
  const uint32_t kPacket = 480;
  const int kPackets = 2000;  // 960,000 frames: 10 ring lengths
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<float> data(kPacket * kCh);
    for (int p = 0; p < kPackets; ++p) {
      std::fill(data.begin(), data.end(), static_cast<float>(p + 1));
      ring.AppendPacket(data.data(), kPacket, kCh, false, p * 0.01);
    }
    done.store(true);
  });
  std::vector<float> latest(AudioRing::kLatestFrames * kCh);
  std::vector<float> block(240 * kCh);
  int checks = 0;
  while (!done.load() || checks == 0) {
    if (ring.CopyLatest(latest.data())) {
      // Frames are in index order: packet numbers never fall, and the newest
      // frame is the last of a whole packet.
      float last = latest[latest.size() - 1];
      for (std::size_t i = 1; i < AudioRing::kLatestFrames; ++i) {
        ASSERT_LE(latest[(i - 1) * kCh], latest[i * kCh]);
      }
      ASSERT_GE(last, 1.0f);
      ++checks;
    }
    int64_t total = ring.TotalFrames();
    ASSERT_EQ(total % kPacket, 0) << "a half-written packet was counted";
    if (total >= 240 && ring.CopyRange(total - 240, 240, block.data())) {
      float expected = static_cast<float>((total - 240) / kPacket + 1);
      // Frames total - 240 .. total - 1 lie in one packet, written before the
      // total was read; later packets never rewrite them within one ring
      // length.
      for (float v : block) ASSERT_EQ(v, expected);
    }
    AudioAnchor anchor = ring.GetAnchor();
    ASSERT_EQ(anchor.anchorIndex % kPacket, 0);
    ASSERT_DOUBLE_EQ(anchor.anchorTime, (anchor.anchorIndex / kPacket) * 0.01);
  }
  writer.join();
  EXPECT_EQ(ring.TotalFrames(), static_cast<int64_t>(kPacket) * kPackets);
}

}  // namespace
