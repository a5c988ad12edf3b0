#include "camera/frame_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "camera/camera.h"
#include "support/scripted_puc.h"
#include "support/stdout_capture.h"

namespace {

// A history as the callback leaves it: frames taken at T0 + s / 1000 and
// received after a random transfer delay, some frames lost on the way, the
// slots filled round the ring from a random write position.
TEST(FrameTimeTest, RecoversExactMillisecondStepsFromJitteredReceiveTimes) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const double t0 = 500.0 + 5000.0 * uniform(random);
    const int count = kCameraHistoryFrames;
    const std::size_t write = random() % count;

    std::vector<double> times(count);
    std::vector<std::int64_t> seqs(count);
    std::int64_t s = static_cast<std::int64_t>(random() % 200000);
    for (int j = 0; j < count; ++j) {
      if (uniform(random) < 0.01) s += 1 + static_cast<std::int64_t>(random() % 3);  // lost frames
      double delay = 0.0002 + 0.0028 * uniform(random);
      if (uniform(random) < 0.02) delay += 0.02 * uniform(random);  // a stall
      const std::size_t slot = (write + static_cast<std::size_t>(j)) % count;
      seqs[slot] = s;
      times[slot] = t0 + static_cast<double>(s) / 1000.0 + delay;
      ++s;
    }
    // One frame got through faster than all others.
    const double least = 0.00015;
    const std::size_t fastest = random() % count;
    times[fastest] = t0 + static_cast<double>(seqs[fastest]) / 1000.0 + least;

    const double base = FrameTimeBase(times.data(), seqs.data(), count);
    EXPECT_NEAR(base, t0 + least, 1e-9);
    for (int k = 0; k < count; ++k) {
      const double taken = t0 + static_cast<double>(seqs[k]) / 1000.0;
      // Every frame is off by the same least delay: no jitter is left.
      ASSERT_NEAR(FrameTime(base, seqs[k]) - taken, least, 1e-9) << "slot " << k;
      // No frame is placed after it arrived.
      ASSERT_LE(FrameTime(base, seqs[k]), times[k] + 1e-9) << "slot " << k;
    }
    for (int j = 1; j < count; ++j) {
      const std::size_t a = (write + static_cast<std::size_t>(j) - 1) % count;
      const std::size_t b = (write + static_cast<std::size_t>(j)) % count;
      const double step = FrameTime(base, seqs[b]) - FrameTime(base, seqs[a]);
      ASSERT_NEAR(step, static_cast<double>(seqs[b] - seqs[a]) / 1000.0, 1e-9);
    }
  }
}

TEST(FrameTimeTest, NoFramesGiveNoBase) {
  EXPECT_EQ(FrameTimeBase(nullptr, nullptr, 0), 1e300);
  const double times[] = {7.0, 3.0};
  const std::int64_t seqs[] = {0, 0};
  EXPECT_EQ(FrameTimeBase(times, seqs, 1), 7.0);  // only the first count slots
}

TEST(FrameTimeTest, AudioSamplesArePlacedFromTheRingAnchor) {
  EXPECT_DOUBLE_EQ(AudioSampleTime(144000, 96000, 100.0, 48000.0), 101.0);
  EXPECT_DOUBLE_EQ(AudioSampleTime(96000, 96000, 100.0, 48000.0), 100.0);
  EXPECT_DOUBLE_EQ(AudioSampleTime(95976, 96000, 100.0, 48000.0), 100.0 - 0.0005);
  EXPECT_DOUBLE_EQ(AudioSampleTime(0, 4410000, 250.0, 44100.0), 150.0);
}

class CameraFrameTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetScriptedPuc();
    TheScript().xferSize = 8;
  }
  void TearDown() override { ResetScriptedPuc(); }
};

TEST_F(CameraFrameTimeTest, OnlyTheValidSlotsOfTheHistoryCount) {
  Camera camera(ScriptedPucLibrary());
  {
    StdoutCapture capture;
    ASSERT_TRUE(camera.Open(1000));
  }
  {
    std::lock_guard<std::mutex> lock(camera.mutex);
    EXPECT_EQ(FrameTimeBase(camera), kNoFrameTimeBase);
  }
  std::vector<std::uint8_t> data(8, 1);
  for (std::uint16_t s : {10, 11, 13}) {
    PucTransferRecord record{data.data(), 8, s, 0};
    Camera::OnXferData(&record, &camera);
  }
  std::lock_guard<std::mutex> lock(camera.mutex);
  ASSERT_EQ(camera.ringFill, 3u);
  // The 2,097 unused slots hold time 0 and number 0; counting them would give
  // a base of 0.
  double expected = kNoFrameTimeBase;
  for (int k = 0; k < 3; ++k) {
    expected = std::min(expected, camera.ringTimes[k] - camera.ringSeqs[k] / 1000.0);
  }
  const double base = FrameTimeBase(camera);
  EXPECT_EQ(base, expected);
  EXPECT_GT(base, 0.0);
  EXPECT_NEAR(FrameTime(base, 13) - FrameTime(base, 11), 0.002, 1e-9);
}

}  // namespace
