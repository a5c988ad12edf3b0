// Both virtual devices in real time through the program's own AudioCapture
// and Camera: one run of the scene's first 8.8 seconds, checked against the
// scene's truth (rates, clocks, sequence wrap, damaged frames, where the
// beamformer finds the sources, which frame shows the knock).
#include "sim/virtual_devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_capture.h"
#include "camera/camera.h"
#include "camera/frame_time.h"
#include "diag/platform.h"
#include "imaging/srp.h"
#include "support/srp_threads.h"
#include "sim/scene.h"
#include "support/codec_bound.h"
#include "support/stdout_capture.h"

namespace {

constexpr int kRate = 48000;
constexpr double kRunUntil = 8.8;  // scene seconds: past the wrap (5 s) and the first knock (8 s)
// Share of frames that may be lost. Frames are lost only when the transfer
// falls more than the library's 64-frame ring behind, which a machine busy
// with other sanitizer tests can make happen, as to a real camera's host.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double kLossAllowed = 0.10;
#else
constexpr double kLossAllowed = 0.01;
#endif

struct AnchorSeen {
  AudioAnchor anchor;
  double seenAt;
};

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

struct Cell {
  int column;
  int row;
};

Cell PeakCell(const Srp& srp) {
  const int i = static_cast<int>(std::max_element(srp.map.begin(), srp.map.end()) - srp.map.begin());
  return Cell{i % kMapColumns, i / kMapColumns};
}

// The mono signal of clip assembly: the mean of the 16 channels.
float Mono(const std::vector<float>& frames, std::size_t i) {
  float sum = 0.0f;
  for (int k = 0; k < 16; ++k) sum += frames[i * 16 + k];
  return sum * 0.0625f;
}

TEST(SimulatedDevicesTest, SceneRunsThroughAudioCaptureAndCamera) {
  const double before = NowSeconds();
  StdoutCapture out;
  // The camera first: its Open allocates the 2,100-frame history, which takes
  // long under the sanitizers, and the scene's clock starts only with the
  // transfer.
  Camera camera(VirtualPucLibrary());
  ASSERT_TRUE(camera.Open(1000));
  ASSERT_TRUE(camera.Start());
  const double cameraStart = NowSeconds();
  AudioCapture capture(VirtualCapturePlatform());
  ASSERT_TRUE(capture.Start());
  out.Stop();
  const std::vector<std::string> log = out.Messages();
  const SceneTruth& truth = SimulatedSceneTruth();

  // What the program logs about the devices, and the scene's own line, once,
  // when this run started the scene.
  const std::string device = "Microphones (UMA-16 virtual array, simulated scene)";
  EXPECT_EQ(capture.deviceName, device);
  EXPECT_EQ(capture.sampleRate, kRate);
  EXPECT_EQ(capture.channelCount, 16);
  int simulateLines = 0;
  std::string simulateLine;
  for (const std::string& line : log) {
    if (StartsWith(line, "simulate:")) {
      ++simulateLines;
      simulateLine = line;
    }
  }
  if (truth.startTime >= before) {
    ASSERT_EQ(simulateLines, 1);
    char start[64];
    std::snprintf(start, sizeof start, "simulate: scene starts at %.6f s;", truth.startTime);
    EXPECT_TRUE(StartsWith(simulateLine, start)) << simulateLine;
    EXPECT_NE(simulateLine.find("knock at pixel (250, 390) = cell (12, 19), 3.00 m"), std::string::npos);
    EXPECT_NE(simulateLine.find("fan at pixel (610, 170) = cell (30, 8), 2.00 m"), std::string::npos);
  } else {
    EXPECT_EQ(simulateLines, 0);
  }
  EXPECT_NE(std::find(log.begin(), log.end(), "audio capture device 0: " + device), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "audio: " + device + ", 48000 Hz, 16 ch, 32 bit (format tag 0xfffe)"),
            log.end());
  ASSERT_EQ(camera.xferSize, SceneFrameBytes());
  char opened[128];
  std::snprintf(opened, sizeof opened, "GbE-2: 800x600, 1000 fps, shutter 1/1000, ring 2100 frames (%.0f MB)",
                camera.xferSize * 2100.0 / 1048576.0);
  EXPECT_NE(std::find(log.begin(), log.end(), std::string(opened)), log.end());

  // Watch the ring's anchor and the camera's sequence numbers as they come.
  std::vector<AnchorSeen> anchors;
  std::int64_t firstSequence = -1;
  std::int32_t receivedThen = 0;
  double firstSeen = 0.0;
  while (NowSeconds() < truth.startTime + kRunUntil) {
    const AudioAnchor a = capture.ring.GetAnchor();
    const double now = NowSeconds();
    if (capture.ring.TotalFrames() > 0 && (anchors.empty() || a.anchorIndex != anchors.back().anchor.anchorIndex)) {
      anchors.push_back({a, now});
    }
    if (firstSequence < 0) {
      std::lock_guard<std::mutex> lock(camera.mutex);
      firstSequence = camera.seqExtended;
      receivedThen = camera.receivedCount;
      firstSeen = NowSeconds();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  camera.Stop();
  const double cameraStop = NowSeconds();
  capture.Stop();
  ASSERT_GT(anchors.size(), 500u);

  // Audio: 48,000 frames a second, each packet's time exactly its sample
  // count after the first, and no packet before its last frame was captured.
  const AudioAnchor first = anchors.front().anchor;
  const AudioAnchor last = anchors.back().anchor;
  const double rate = (last.anchorIndex - first.anchorIndex) / (last.anchorTime - first.anchorTime);
  EXPECT_NEAR(rate, kRate, 0.05);
  for (const AnchorSeen& s : anchors) {
    const double expected = first.anchorTime + static_cast<double>(s.anchor.anchorIndex - first.anchorIndex) / kRate;
    ASSERT_NEAR(s.anchor.anchorTime, expected, 1e-4) << "packet at frame " << s.anchor.anchorIndex;
    ASSERT_EQ(s.anchor.anchorIndex % 240, 0);  // 5 ms packets
    ASSERT_GE(s.seenAt, s.anchor.anchorTime + 0.005) << "packet at frame " << s.anchor.anchorIndex;
  }
  // Audio sample i lies on the scene's clock: its time is start + a whole
  // number of samples.
  const double sceneSample = (first.anchorTime - truth.startTime) * kRate;
  EXPECT_NEAR(sceneSample, std::round(sceneSample), 0.005);  // 100-ns positions: 0.0024 samples
  const std::int64_t sceneOffset = std::llround(sceneSample) - first.anchorIndex;  // scene sample of ring index 0

  // The camera's counters and history, taken under its lock (the transfer
  // has ended; the lock is released before the ring's is taken below).
  std::int32_t received, damaged;
  std::int64_t seqExtended;
  std::uint16_t lastSeq;
  std::uint64_t ringFill;
  std::vector<std::int64_t> ringSeqs;
  std::vector<double> ringTimes;
  double base;
  {
    std::lock_guard<std::mutex> lock(camera.mutex);
    received = camera.receivedCount;
    damaged = camera.damagedCount;
    seqExtended = camera.seqExtended;
    lastSeq = camera.lastSeq;
    ringFill = camera.ringFill;
    ringSeqs = camera.ringSeqs;
    ringTimes = camera.ringTimes;
    base = FrameTimeBase(camera);
  }

  // Camera: 1,000 frames a second taken, nearly all received, one in 500
  // damaged, the sequence numbers unwrapped across 65,535 -> 0.
  ASSERT_GE(firstSequence, 60536);
  ASSERT_LT(firstSequence, 65536);
  EXPECT_GT(seqExtended, 65536);  // crossed the wrap, counted on
  EXPECT_EQ(lastSeq, seqExtended & 0xFFFF);
  const std::int64_t taken = seqExtended - firstSequence;
  EXPECT_NEAR(taken / (cameraStop - firstSeen), 1000.0, 20.0);
  const std::int64_t lost = taken - (received - receivedThen);
  EXPECT_GE(lost, 0);
  EXPECT_LE(lost, taken * kLossAllowed);
  EXPECT_GT(received / (cameraStop - cameraStart), 1000.0 * (1.0 - kLossAllowed) - 20.0);
  const double damagedShare = static_cast<double>(damaged) / received;
  EXPECT_GT(damagedShare, 0.0015);
  EXPECT_LT(damagedShare, 0.0025);
  ASSERT_EQ(ringFill, static_cast<std::uint64_t>(kCameraHistoryFrames));

  // The frame time model: every frame's model time is its true capture time
  // plus one constant, the least transfer delay (0.2 ms and the scheduler's
  // wake-up), while the receive times scatter over milliseconds.
  double leastLag = 1e9, mostLag = -1e9, leastDelay = 1e9, mostDelay = -1e9;
  for (int k = 0; k < kCameraHistoryFrames; ++k) {
    // Scene frame n carries unwrapped sequence number firstSequence + n here.
    const std::int64_t n = ringSeqs[k] - truth.firstSequence;
    const double captured = SceneFrameTime(truth, n);
    const double lag = FrameTime(base, ringSeqs[k]) - captured;
    leastLag = std::min(leastLag, lag);
    mostLag = std::max(mostLag, lag);
    leastDelay = std::min(leastDelay, ringTimes[k] - captured);
    mostDelay = std::max(mostDelay, ringTimes[k] - captured);
  }
  EXPECT_NEAR(mostLag - leastLag, 0.0, 1e-9);  // exact 1 ms steps
  EXPECT_GE(leastLag, 0.0002 - 1e-9);
  EXPECT_LT(leastLag, 0.001);
  EXPECT_GE(leastDelay, 0.0002 - 1e-9);
  EXPECT_GT(mostDelay - leastDelay, 0.001);
  // Consecutive slots: one step per frame, two across a damaged frame,
  // more only where frames were lost.
  std::vector<std::int64_t> sorted = ringSeqs;
  std::sort(sorted.begin(), sorted.end());
  int gaps = 0;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const std::int64_t step = sorted[i] - sorted[i - 1];
    ASSERT_GE(step, 1) << "after " << sorted[i - 1];
    if (step > 2) ++gaps;
  }
  EXPECT_LE(gaps, lost);

  // The first knock is in both histories. Its loudest mono moment lies
  // just after its arrival at the array, distance / 343 s after the knock.
  const int j = 0;
  const double arrival = KnockArrivalTime(truth, j);
  const std::int64_t arrivalIndex = std::llround((arrival - truth.startTime) * kRate) - sceneOffset;
  const int window = 4096;
  std::vector<float> audio(static_cast<std::size_t>(window) * 16);
  const std::int64_t from = arrivalIndex - 2048;
  ASSERT_TRUE(capture.ring.CopyRange(from, window, audio.data()));
  std::size_t peak = 0;
  for (std::size_t i = 2048 - 240; i < 2048 + 960; ++i) {
    if (std::fabs(Mono(audio, i)) > std::fabs(Mono(audio, peak))) peak = i;
  }
  const std::int64_t peakIndex = from + static_cast<std::int64_t>(peak);
  const AudioAnchor anchor = capture.ring.GetAnchor();
  const double soundTime = AudioSampleTime(peakIndex, anchor.anchorIndex, anchor.anchorTime, kRate);
  EXPECT_GE(soundTime, arrival);
  EXPECT_LT(soundTime, arrival + 0.0003);

  // The beamformer puts the knock at its cell, and the fan alone (half a
  // second later, the knock long over) at the fan's.
  {
    StdoutCapture quiet;
    Srp srp;
    srp.Init(kRate);
    SrpThreadsForSanitizers();
    const double knockLevel = srp.Process(audio.data() + (peak - 512) * 16, 0.0);
    EXPECT_EQ(PeakCell(srp).column, truth.knock.cellColumn);
    EXPECT_EQ(PeakCell(srp).row, truth.knock.cellRow);
    EXPECT_GT(knockLevel, -40.0);
    std::vector<float> fan(2048 * 16);
    ASSERT_TRUE(capture.ring.CopyRange(arrivalIndex + kRate / 2, 2048, fan.data()));
    const double fanLevel = srp.Process(fan.data(), 0.0);
    EXPECT_EQ(PeakCell(srp).column, truth.fan.cellColumn);
    EXPECT_EQ(PeakCell(srp).row, truth.fan.cellRow);
    EXPECT_GT(fanLevel, -55.0);
    EXPECT_LT(fanLevel, -45.0);
  }

  // On the clip's clock (frame times relative to the sound), the frame at
  // -distance / 343 s is the one taken at the knock: the box flashes white
  // there and is at rest 3 ms before.
  auto nearestSlot = [&](double rel) {
    int best = 0;
    for (int k = 1; k < kCameraHistoryFrames; ++k) {
      const double d = std::fabs(ringSeqs[k] / 1000.0 + base - soundTime - rel);
      if (d < std::fabs(ringSeqs[best] / 1000.0 + base - soundTime - rel)) best = k;
    }
    return best;
  };
  const double travel = truth.knock.distance / 343.0;
  const int flash = nearestSlot(-travel);
  const int rest = nearestSlot(-travel - 0.003);
  const std::int64_t knockFrame = std::llround((KnockEventTime(truth, j) - truth.startTime) * 1000);
  // (Unless that frame was among the lost, on a busy machine.)
  const bool knockFrameKept =
      std::find(ringSeqs.begin(), ringSeqs.end(), knockFrame + truth.firstSequence) != ringSeqs.end();
  if (knockFrameKept) {
    EXPECT_EQ(ringSeqs[flash] - truth.firstSequence, knockFrame);
  } else {
    EXPECT_GT(lost, 0);
  }
  std::vector<std::uint8_t> flashData, restData;
  {
    std::lock_guard<std::mutex> lock(camera.mutex);
    flashData = camera.ring[flash];
    restData = camera.ring[rest];
  }
  std::vector<std::uint8_t> pixels(800 * 600);
  auto face = [&](const std::vector<std::uint8_t>& data) {
    EXPECT_TRUE(camera.DecodeFrame(data.data(), data.size(), pixels.data(), pixels.size(), 4));
    return pixels[static_cast<std::size_t>(truth.knock.pixelY + 10) * 800 + truth.knock.pixelX];
  };
  if (knockFrameKept) {
    EXPECT_EQ(face(flashData), 255);
  }
  EXPECT_EQ(face(restData), 120);

  // A received frame decodes to the rendered picture within the codec's
  // error, the same on 1, 2 and 4 threads.
  std::vector<std::uint8_t> rendered(800 * 600);
  RenderScenePicture(truth, ringSeqs[flash] - truth.firstSequence, rendered.data(), 800);
  std::vector<std::uint8_t> reference;
  for (int threads : {1, 2, 4}) {
    std::vector<std::uint8_t> decoded(800 * 600, 0);
    ASSERT_TRUE(camera.DecodeFrame(flashData.data(), flashData.size(), decoded.data(), decoded.size(), threads));
    const CodecComparison c = CompareWithCodecBound(rendered.data(), 800, decoded.data(), 800, 800, 600);
    EXPECT_EQ(c.pixelsOutsideRange, 0) << threads << " threads";
    EXPECT_EQ(c.twoValueBlocksWrong, 0) << threads << " threads";
    if (reference.empty()) reference = decoded;
    EXPECT_EQ(decoded, reference) << threads << " threads";
  }
}

}  // namespace
