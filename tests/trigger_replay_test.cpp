// From a sound at the microphones to a clip ready for replay, as the live
// loop runs it: the scripted capture device delivers packets at the device's
// rate, the trigger analyses them turn by turn and hands the pending trigger
// over to clip assembly once its window is in the ring.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "app/sound_trigger.h"
#include "audio/audio_capture.h"
#include "camera/camera.h"
#include "diag/platform.h"
#include "imaging/srp.h"
#include "replay/clip_assembly.h"
#include "support/scripted_capture.h"
#include "support/scripted_puc.h"
#include "support/stdout_capture.h"

namespace {

using Strings = std::vector<std::string>;

constexpr int kCh = 16;

// Quiet noise (about -70 dBFS) on every channel, with a knock from
// knockFrame on: a decaying 2 kHz tone at 0.5 on all channels at once.
struct Scene {
  int rate;
  std::int64_t knockFrame;
  std::uint32_t noise = 12345u;

  float Noise() {
    noise = noise * 1664525u + 1013904223u;
    return (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f) * 0.001f;
  }
  ScriptedPacket Packet(std::int64_t first, std::uint32_t frames) {
    ScriptedPacket p;
    p.frames = frames;
    p.counterPosition = static_cast<std::uint64_t>(1e7 + first * 1e7 / rate);
    p.data.resize(static_cast<std::size_t>(frames) * kCh);
    for (std::uint32_t i = 0; i < frames; ++i) {
      const std::int64_t n = first + i - knockFrame;
      float knock = 0.0f;
      if (n >= 0 && n < rate / 10) {
        const double t = static_cast<double>(n) / rate;
        knock = static_cast<float>(0.5 * std::exp(-t * 60.0) * std::sin(2.0 * 3.14159265358979 * 2000.0 * t));
      }
      for (int c = 0; c < kCh; ++c) p.data[i * kCh + c] = Noise() + knock;
    }
    return p;
  }
};

class TriggerToReplayTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // OpenCV's parallel loops run on TBB, whose hand-overs ThreadSanitizer
    // does not see: the beamformer runs on the calling thread here.
    cv::setNumThreads(1);
#endif
    ResetScriptedPuc();
  }
  void TearDown() override { ResetScriptedPuc(); }
};

TEST_P(TriggerToReplayTest, AKnockBecomesAClipAtTheDeviceRate) {
  const int rate = GetParam();
  CaptureScript script;
  ScriptedEndpoint endpoint;
  endpoint.name = "MCHStreamer UMA16";
  endpoint.format = CaptureFormat{rate, 16, 32, 0xFFFE};
  script.endpoints = {endpoint};

  Scene scene{rate, static_cast<std::int64_t>(1.5 * rate)};
  AudioCapture audio(script.Table());
  Srp srp;
  Camera camera(ScriptedPucLibrary());  // not connected: the clip has sound only
  SoundTrigger trigger;
  Clip clip;
  StdoutCapture capture;
  ASSERT_TRUE(audio.Start());
  ASSERT_EQ(audio.sampleRate, rate);
  srp.Init(rate);

  // 10 ms packets for up to 3.5 s, one loop turn after each.
  const std::uint32_t packet = static_cast<std::uint32_t>(rate / 100);
  bool handedOver = false;
  for (std::int64_t first = 0; first < 3.5 * rate && !handedOver; first += packet) {
    script.Push(scene.Packet(first, packet));
    ASSERT_TRUE(script.WaitDrained(10.0));
    const std::int64_t total = audio.ring.TotalFrames();
    trigger.BlockPass(NowSeconds(), audio.ring, total, rate, false, -55.0);
    if (trigger.HandOverDue(total, rate)) {
      AssembleClip(clip, audio, srp, camera, false, trigger.pendingTrigger);
      trigger.pendingTrigger = -1;
      handedOver = true;
    }
  }
  audio.Stop();
  const Strings log = capture.Messages();
  ASSERT_TRUE(handedOver) << "no trigger was handed over";

  int detected = 0;
  long long soundSample = -1;
  for (const std::string& line : log) {
    EXPECT_EQ(line.find("audio is not available"), std::string::npos) << line;
    if (line.rfind("sound detected: ", 0) == 0) ++detected;
    std::sscanf(line.c_str(), "replay: sound at sample %lld", &soundSample);
  }
  EXPECT_EQ(detected, 1);
  ASSERT_TRUE(clip.valid);
  // The knock's loudest sample lies within its first cycle.
  EXPECT_GE(soundSample, scene.knockFrame);
  EXPECT_LT(soundSample, scene.knockFrame + rate / 2000);
  EXPECT_EQ(clip.sampleRate, rate);
  EXPECT_EQ(clip.audio.size(), static_cast<std::size_t>(2 * static_cast<int>(rate * 0.5)));
  EXPECT_TRUE(clip.frameTimes.empty());
  // The excerpt is centred on the knock: quiet before it, loud at the middle.
  float before = 0.0f, middle = 0.0f;
  const std::size_t half = clip.audio.size() / 2;
  for (std::size_t i = 0; i + 100 < half; ++i) before = std::max(before, std::fabs(clip.audio[i]));
  for (std::size_t i = half; i < half + rate / 2000; ++i) middle = std::max(middle, std::fabs(clip.audio[i]));
  EXPECT_LT(before, 0.01f);
  EXPECT_GT(middle, 0.3f);
}

INSTANTIATE_TEST_SUITE_P(Rates, TriggerToReplayTest, ::testing::Values(44100, 96000),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Hz";
                         });

}  // namespace
