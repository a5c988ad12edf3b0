#include "app/sound_trigger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "support/stdout_capture.h"

namespace {

// Feeds a ring with frames whose 16 channels all carry +a, -a, +a, ...
// (mean 0, mean square a^2), plus an offset that the trigger must ignore.
class TriggerFixture : public ::testing::Test {
 protected:
  void Append(int frames, float amplitude, float offset = 0.0f) {
    std::vector<float> data(static_cast<std::size_t>(frames) * 16);
    for (int n = 0; n < frames; ++n) {
      const float v = ((written_ + n) % 2 == 0 ? amplitude : -amplitude);
      for (int c = 0; c < 16; ++c) data[static_cast<std::size_t>(n) * 16 + c] = v + (c == 3 ? offset : 0.0f);
    }
    ring_.AppendPacket(data.data(), static_cast<std::uint32_t>(frames), 16, false, 0.0);
    written_ += frames;
  }
  void Pass(double now, bool replay = false, double threshold = -55.0) {
    trigger_.BlockPass(now, ring_, ring_.TotalFrames(), 48000, replay, threshold);
  }
  // Amplitude whose mean square is the level in dBFS.
  static float Level(double dbfs) { return static_cast<float>(std::sqrt(std::pow(10.0, dbfs / 10.0))); }

  AudioRing ring_;
  SoundTrigger trigger_;
  std::int64_t written_ = 0;
};

TEST_F(TriggerFixture, FirstTurnAnalysesNothingThenWholeBlocksOnly) {
  Append(5000, Level(-70));
  Pass(0.0);
  EXPECT_EQ(trigger_.nextBlock, 5000);
  EXPECT_EQ(trigger_.historyMax[199], 0.0f);
  Append(239, Level(-70));
  Pass(0.1);
  EXPECT_EQ(trigger_.nextBlock, 5000);  // the block is not complete yet
  Append(1 + 240 + 100, Level(-70));
  Pass(0.2);
  EXPECT_EQ(trigger_.nextBlock, 5480);  // two blocks; 100 frames wait for the next turn
  EXPECT_NEAR(trigger_.historyMax[199], Level(-70), 1e-7);
  EXPECT_NEAR(trigger_.historyMin[198], -Level(-70), 1e-7);
}

TEST_F(TriggerFixture, SuddenRiseTriggersAtItsFirstLoudBlock) {
  StdoutCapture capture;
  Append(48000, Level(-80));
  Pass(0.0);
  for (int i = 0; i < 600; ++i) {  // let the background settle on -80 dBFS
    Append(240, Level(-80));
    Pass(0.01 * i);
  }
  EXPECT_LT(trigger_.pendingTrigger, 0);
  const std::int64_t loudStart = written_;
  Append(240, Level(-30), 0.5f);  // the offset on channel 3 changes nothing
  Pass(5.0);
  EXPECT_EQ(trigger_.pendingTrigger, loudStart);  // every frame equally loud: the first wins
  std::vector<std::string> lines = capture.Messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("sound detected: -30.0 dBFS (background -80.", 0), 0u) << lines[0];
}

// Whether a block is a sound, and whether the sound becomes a clip: a sound
// is detected (logged and counted) in every mode; it becomes the pending
// trigger when it is to be replayed, or saved with --save-all.
TEST_F(TriggerFixture, ConditionsForATrigger) {
  struct Case {
    const char* name;
    double background;  // dBFS
    double block;       // dBFS
    double threshold;
    bool replay;
    bool autoReplay;
    bool saveAll;
    double sinceLast;   // s since the last sound
    bool detected;
    bool triggers;
    bool replays;       // the pending clip is to be replayed
  };
  const Case cases[] = {
      {"loud", -80, -40, -55, false, true, false, 10, true, true, true},
      {"14.9 dB over the background", -60, -45.1 + 0.0, -70, false, true, false, 10, false, false, false},
      {"15.1 dB over the background", -60.2, -45.1, -70, false, true, false, 10, true, true, true},
      {"not 10 dB over the threshold", -80, -45.5, -55, false, true, false, 10, false, false, false},
      {"just over -45 at threshold -55", -80, -44.9, -55, false, true, false, 10, true, true, true},
      {"during replay", -80, -40, -55, true, true, false, 10, true, false, false},
      {"auto replay off", -80, -40, -55, false, false, false, 10, true, false, false},
      {"inside the hold-off", -80, -40, -55, false, true, false, 1.5, false, false, false},
      {"hold-off is strict", -80, -40, -55, false, true, false, 2.0, false, false, false},
      {"save all, during replay", -80, -40, -55, true, true, true, 10, true, true, false},
      {"save all, auto replay off", -80, -40, -55, false, false, true, 10, true, true, false},
      {"save all, live", -80, -40, -55, false, true, true, 10, true, true, true},
  };
  for (const Case& c : cases) {
    SoundTrigger t;
    t.nextBlock = 0;
    t.background = std::pow(10.0, c.background / 10.0);
    t.autoReplay = c.autoReplay;
    t.saveAll = c.saveAll;
    t.lastTriggerTime = 100.0 - c.sinceLast;
    AudioRing ring;
    std::vector<float> data(240 * 16, 0.0f);
    for (int n = 0; n < 240; ++n) {
      for (int k = 0; k < 16; ++k) data[n * 16 + k] = (n % 2 ? -1.0f : 1.0f) * Level(c.block);
    }
    ring.AppendPacket(data.data(), 240, 16, false, 0.0);
    const double backgroundBefore = t.background;
    std::vector<std::string> lines;
    {
      StdoutCapture capture;
      t.BlockPass(100.0, ring, ring.TotalFrames(), 48000, c.replay, c.threshold);
      lines = capture.Messages();
    }
    EXPECT_EQ(lines.size(), c.detected ? 1u : 0u) << c.name;
    EXPECT_EQ(t.soundsDetected, c.detected ? 1 : 0) << c.name;
    EXPECT_EQ(t.unplacedCount, c.detected ? 1 : 0) << c.name;
    EXPECT_EQ(t.pendingTrigger >= 0, c.triggers) << c.name;
    if (c.triggers) {
      EXPECT_EQ(t.pendingReplay, c.replays) << c.name;
    }
    // The background adapts in every case, after the test.
    EXPECT_NEAR(t.background, 0.99 * backgroundBefore + 0.01 * std::pow(10.0, c.block / 10.0),
                1e-3 * t.background)
        << c.name;
  }
}

TEST_F(TriggerFixture, SlowRiseIsFollowedByTheBackground) {
  StdoutCapture capture;
  Append(48000, Level(-80));
  Pass(0.0);
  double level = -80.0;
  for (int i = 0; i < 2000; ++i) {  // +0.02 dB per block: 40 dB over 10 s
    level += 0.02;
    Append(240, Level(level));
    Pass(0.005 * i);
  }
  EXPECT_LT(trigger_.pendingTrigger, 0);
  EXPECT_TRUE(capture.Messages().empty());
}

TEST_F(TriggerFixture, HoldOffKeepsTheSecondOfTwoCloseSounds) {
  StdoutCapture capture;
  struct Case {
    double gap;
    int lines;
  };
  for (Case c : {Case{1.5, 1}, Case{2.5, 2}}) {
    SoundTrigger t;
    AudioRing ring;
    std::vector<float> quiet(240 * 16, 0.0f), loud(240 * 16);
    for (int n = 0; n < 240 * 16; ++n) loud[n] = (n / 16) % 2 ? -0.1f : 0.1f;
    int triggers = 0;
    auto block = [&](const std::vector<float>& d, double now) {
      ring.AppendPacket(d.data(), 240, 16, false, 0.0);
      t.BlockPass(now, ring, ring.TotalFrames(), 48000, false, -55.0);
      if (t.pendingTrigger >= 0) {
        ++triggers;
        t.pendingTrigger = -1;  // handed over
      }
    };
    t.BlockPass(0.0, ring, 0, 48000, false, -55.0);
    for (int i = 0; i < 50; ++i) block(quiet, 0.0);
    block(loud, 1.0);
    for (int i = 0; i < 400; ++i) block(quiet, 1.0);  // the background falls back
    block(loud, 1.0 + c.gap);
    EXPECT_EQ(triggers, c.lines) << c.gap;
  }
}

TEST_F(TriggerFixture, StallKeepsOnlyTheNewestSecond) {
  Append(1000, Level(-70));
  Pass(0.0);
  Append(3 * 48000, Level(-70));
  Pass(3.0);
  // 48,000 frames analysed: 200 blocks, ending at the total.
  EXPECT_EQ(trigger_.nextBlock, 1000 + 3 * 48000);
  EXPECT_EQ(trigger_.skippedFrames, 2 * 48000);
}

TEST_F(TriggerFixture, BlockNoLongerInTheRingEndsThePass) {
  // At 192 kHz the one-second catch-up reaches further back than the ring
  // keeps: the copy fails and the next pass starts at the newest frame.
  trigger_.nextBlock = 0;
  Append(200000, Level(-70));
  trigger_.BlockPass(0.0, ring_, ring_.TotalFrames(), 192000, false, -55.0);
  EXPECT_EQ(trigger_.nextBlock, 200000);
  EXPECT_EQ(trigger_.historyMax[199], 0.0f);
  EXPECT_EQ(trigger_.skippedFrames, 200000);  // none of it was analysed
}

// A live stream as the capture hands it over: 10 ms packets of independent
// noise on the 16 channels, each stamped with its capture time, and a loop
// turn after each. The device can stall: the loop turns on and finds nothing
// new, and the frames of that time are lost, as after a restart.
struct LiveStream {
  static constexpr int kRate = 48000;
  static constexpr int kPacket = 480;

  // One packet of noise at noiseDbfs per channel plus extra(frame) on every
  // channel, then a turn.
  void Packet(double noiseDbfs, const std::function<double(std::int64_t)>& extra) {
    std::normal_distribution<double> noise(0.0, std::sqrt(std::pow(10.0, noiseDbfs / 10.0)));
    std::vector<float> data(static_cast<std::size_t>(kPacket) * 16);
    for (int n = 0; n < kPacket; ++n) {
      const double common = extra ? extra(frames + n) : 0.0;
      for (int c = 0; c < 16; ++c) {
        data[static_cast<std::size_t>(n) * 16 + c] = static_cast<float>(noise(random) + common);
      }
    }
    ring.AppendPacket(data.data(), kPacket, 16, false, clock);
    frames += kPacket;
    clock += static_cast<double>(kPacket) / kRate;
    Turn(clock + 0.001);
  }
  void Turn(double now) {
    trigger.BlockPass(now, ring, ring.TotalFrames(), kRate, false, -55.0);
    if (trigger.pendingTrigger >= 0) {
      triggers.push_back(trigger.pendingTrigger);
      trigger.pendingTrigger = -1;  // handed over
    }
  }
  // Nothing for `seconds`, with a turn every 10 ms.
  void Stall(double seconds) {
    for (double t = 0.01; t < seconds; t += 0.01) Turn(clock + t);
    clock += seconds;
  }

  AudioRing ring;
  SoundTrigger trigger;
  std::mt19937 random{20240611};
  std::int64_t frames = 0;
  double clock = 1000.0;  // capture time of the next frame
  std::vector<std::int64_t> triggers;
};

TEST(TriggerGapTest, ResumeAfterAStallIsNoSoundAndAKnockAfterItIs) {
  constexpr int kRate = LiveStream::kRate;
  struct Case {
    const char* name;
    double stall;        // s without delivery before the resume
    double resumeDbfs;   // noise after the resume (before: -80 dBFS)
    bool settles;        // the resume carries the restarted device's settling
    bool settlingFires;  // expected
    double knockDbfs;    // about the knock's first block; 0: no knock
  };
  const Case cases[] = {
      // The settling without a gap is a sound like any other.
      {"no stall", 0.0, -80.0, true, true, 0.0},
      // After a stall it is not, and the background that it would have
      // raised is the noise's again: a knock 0.2 s later, 45 dB over the
      // noise but only a few over the settling, fires.
      {"stall with settling", 1.5, -80.0, true, false, -35.0},
      // A device that comes back 40 dB noisier: its noise is no sound, and
      // a knock over the new noise is.
      {"stall, noisier after", 1.5, -40.0, false, false, -15.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveStream stream;
    StdoutCapture capture;
    for (int i = 0; i < 200; ++i) stream.Packet(-80.0, nullptr);  // 2 s: the background settles
    ASSERT_TRUE(stream.triggers.empty());
    stream.Stall(c.stall);
    const std::int64_t resume = stream.frames;
    const std::int64_t knockAt = resume + kRate / 5 + 100;
    // A 10 ms knock of amplitude a: its first block's mean square is about
    // a^2 / 2 x 0.63.
    const double amplitude = std::sqrt(2.0 * std::pow(10.0, c.knockDbfs / 10.0) / 0.63);
    auto extra = [&](std::int64_t n) {
      double v = 0.0;
      // The settling: a step of 0.05 that decays in 1 ms, about -38 dBFS
      // in its block.
      if (c.settles && n >= resume) v += 0.05 * std::exp(-(n - resume) / 48.0);
      // The knock: 2 kHz, decaying in 10 ms.
      if (c.knockDbfs != 0.0 && n >= knockAt) {
        const double t = static_cast<double>(n - knockAt) / kRate;
        v += amplitude * std::exp(-t / 0.01) * std::sin(2.0 * M_PI * 2000.0 * t);
      }
      return v;
    };
    for (int i = 0; i < 60; ++i) stream.Packet(c.resumeDbfs, extra);

    const std::size_t expected = (c.settlingFires ? 1u : 0u) + (c.knockDbfs != 0.0 ? 1u : 0u);
    ASSERT_EQ(stream.triggers.size(), expected) << capture.Stop();
    EXPECT_EQ(capture.Messages().size(), expected);
    if (c.settlingFires) {
      EXPECT_EQ(stream.triggers.front(), resume);  // the step's first frame
    }
    if (c.knockDbfs != 0.0) {  // within the knock's first cycle
      EXPECT_GE(stream.triggers.back(), knockAt);
      EXPECT_LT(stream.triggers.back(), knockAt + kRate / 2000);
    }
  }
}

TEST(TriggerWaitTest, HandOverOnceTheWholeWindowIsIn) {
  SoundTrigger t;
  EXPECT_EQ(TriggerWaitFrames(48000), 27008);
  EXPECT_EQ(TriggerWaitFrames(44100), 22050 + 3008);
  t.pendingTrigger = 100000;
  EXPECT_FALSE(t.HandOverDue(127007, 48000));
  EXPECT_TRUE(t.HandOverDue(127008, 48000));
  t.pendingTrigger = -1;
  EXPECT_FALSE(t.HandOverDue(1 << 30, 48000));
}

}  // namespace
