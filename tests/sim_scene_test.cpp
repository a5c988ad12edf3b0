// The simulated scene without the clock: its sound and pictures as pure
// functions of scene time, checked against the physics they claim and the
// beamformer that must find the sources.
#include "sim/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "imaging/srp.h"
#include "support/srp_threads.h"
#include "sim/frame_codec.h"
#include "support/stdout_capture.h"

namespace {

constexpr int kRate = kSceneSampleRate;
constexpr int kCh = kSrpChannels;

// One scene's sound, made once for the whole program (it takes a moment).
const SceneSound& Sound() {
  static const SceneSound sound = MakeSceneSound(SceneLayout());
  return sound;
}

// The same sound with only the knocks (fan and noise silenced).
const SceneSound& KnockOnly() {
  static const SceneSound sound = [] {
    SceneSound s = Sound();
    std::fill(s.fan.begin(), s.fan.end(), 0.0f);
    s.noiseRms = 0.0;
    return s;
  }();
  return sound;
}

std::vector<float> Synthesize(const SceneSound& sound, std::int64_t first, int frames) {
  std::vector<float> out(static_cast<std::size_t>(frames) * kCh);
  SynthesizeSceneAudio(sound, first, frames, out.data());
  return out;
}

double LevelDbfs(const float* frames, int count) {
  double sum = 0.0;
  for (int i = 0; i < count * kCh; ++i) sum += static_cast<double>(frames[i]) * frames[i];
  return 10.0 * std::log10(sum / (count * kCh) + 1e-24);
}

struct Cell {
  int column;
  int row;
};

Cell PeakCell(const Srp& srp) {
  const int i = static_cast<int>(std::max_element(srp.map.begin(), srp.map.end()) - srp.map.begin());
  return Cell{i % kMapColumns, i / kMapColumns};
}

std::int64_t KnockSample(int j) {
  const SceneTruth t = SceneLayout();
  return std::llround((t.firstKnock + j * t.knockPeriod) * kRate);
}

TEST(SceneLayoutTest, SourcesSitOnTheirCellsAndKnocksOnWholeSamplesAndFrames) {
  const SceneTruth t = SceneLayout();
  for (const SceneSource* s : {&t.knock, &t.fan}) {
    EXPECT_EQ(s->pixelX, 20 * s->cellColumn + 10);
    EXPECT_EQ(s->pixelY, 20 * s->cellRow + 10);
    const Direction u = CellDirection(s->cellColumn, s->cellRow);
    EXPECT_DOUBLE_EQ(s->direction.x, u.x);
    EXPECT_DOUBLE_EQ(s->direction.y, u.y);
    EXPECT_GT(s->distance, 1.0);
  }
  // Far enough apart for the array to tell them apart.
  EXPECT_GE(std::abs(t.knock.cellColumn - t.fan.cellColumn) + std::abs(t.knock.cellRow - t.fan.cellRow), 15);
  // The trigger's hold-off is 2 s; the live program's automation presses T
  // 3 s after its loop starts, which must come before the first knock.
  EXPECT_GT(t.knockPeriod, 2.0);
  EXPECT_GT(t.firstKnock, 6.0);
  EXPECT_DOUBLE_EQ(t.firstKnock * kRate, std::round(t.firstKnock * kRate));
  EXPECT_DOUBLE_EQ(t.knockPeriod * kSceneFramesPerSecond, std::round(t.knockPeriod * kSceneFramesPerSecond));
}

TEST(SceneTimeTest, EventTimesAndSequenceNumbersFollowTheStart) {
  SceneTruth t = SceneLayout();
  t.startTime = 1000.25;
  EXPECT_DOUBLE_EQ(KnockEventTime(t, 0), 1000.25 + t.firstKnock);
  EXPECT_DOUBLE_EQ(KnockEventTime(t, 3), 1000.25 + t.firstKnock + 3 * t.knockPeriod);
  EXPECT_NEAR(KnockArrivalTime(t, 1) - KnockEventTime(t, 1), t.knock.distance / 343.0, 1e-12);
  EXPECT_DOUBLE_EQ(SceneFrameTime(t, 1500), 1001.75);

  struct Case {
    std::int64_t frame;
    double delay;  // receive time after capture
  };
  const Case cases[] = {{0, 0.0002}, {4999, 0.003}, {5000, 0.001}, {5001, 0.0}, {70535, 0.002}, {200000, 0.0025}};
  for (const Case& c : cases) {
    const std::uint16_t sequence = static_cast<std::uint16_t>((t.firstSequence + c.frame) & 0xFFFF);
    EXPECT_EQ(SceneFrameOfSequence(t, sequence, SceneFrameTime(t, c.frame) + c.delay), c.frame);
  }
  // Frame 5,000 is the first after the wrap.
  EXPECT_EQ((t.firstSequence + 4999) & 0xFFFF, 65535);
  EXPECT_EQ((t.firstSequence + 5000) & 0xFFFF, 0);
}

TEST(SceneSoundTest, KnockReachesEachMicrophoneAtItsExactDelay) {
  const SceneTruth t = SceneLayout();
  const SceneSound& s = KnockOnly();
  ASSERT_GT(s.knockScale, 0.0);
  for (int j : {0, 1, 5}) {
    const std::int64_t event = KnockSample(j);
    const int before = 200;
    const int frames = static_cast<int>(0.12 * kRate);
    const std::vector<float> got = Synthesize(s, event - before, frames);
    double worst = 0.0;
    double loudest = 0.0;
    for (int k = 0; k < kCh; ++k) {
      const double delay = t.knock.distance / 343.0 + MicDelaySeconds(t.knock.direction, k);
      for (int i = 0; i < frames; ++i) {
        const double time = static_cast<double>(i - before) / kRate;
        const double want = s.knockScale * KnockSignal(time - delay);
        worst = std::max(worst, std::fabs(got[static_cast<std::size_t>(i) * kCh + k] - want));
        loudest = std::max(loudest, std::fabs(want));
      }
    }
    EXPECT_LT(worst, 1e-6) << "knock " << j;  // float rounding only
    EXPECT_NEAR(20.0 * std::log10(loudest), t.knockPeakLevel, 0.5) << "knock " << j;
  }
}

TEST(SceneSoundTest, PacketsJoinSeamlesslyAcrossKnocksAndTheFanLoop) {
  // 10 ms packets must give exactly the samples of one long call, across the
  // start and end of a knock and the fan's loop point.
  const SceneSound& s = Sound();
  const std::int64_t first = KnockSample(1) - 2400;
  const int frames = 2 * s.fanLength;
  const std::vector<float> whole = Synthesize(s, first, frames);
  std::vector<float> packets(whole.size());
  for (int i = 0; i < frames; i += 480) {
    SynthesizeSceneAudio(s, first + i, std::min(480, frames - i), packets.data() + static_cast<std::size_t>(i) * kCh);
  }
  EXPECT_EQ(packets, whole);
  // And the same sample is the same whenever it is asked for.
  EXPECT_EQ(Synthesize(s, first + 1000, 1), std::vector<float>(whole.begin() + 1000 * kCh, whole.begin() + 1001 * kCh));
}

TEST(SceneSoundTest, FanDelaysAreExactPhaseShifts) {
  // Over one period the fan is a sum of whole-period sinusoids, so at every
  // frequency microphone k lags microphone 0 by exactly the difference of
  // their plane-wave delays.
  const SceneTruth t = SceneLayout();
  const SceneSound& s = Sound();
  const int n = s.fanLength;
  for (double hz : {1000.0, 3000.0, 6000.0, 9500.0}) {
    const int bin = static_cast<int>(std::lround(hz * n / kRate));
    const double f = static_cast<double>(bin) * kRate / n;
    std::complex<double> x[kCh] = {};
    for (int i = 0; i < n; ++i) {
      const std::complex<double> w = std::polar(1.0, -2.0 * 3.14159265358979323846 * bin * i / n);
      for (int k = 0; k < kCh; ++k) x[k] += static_cast<double>(s.fan[static_cast<std::size_t>(i) * kCh + k]) * w;
    }
    for (int k = 1; k < kCh; ++k) {
      const double lag = MicDelaySeconds(t.fan.direction, k) - MicDelaySeconds(t.fan.direction, 0);
      const std::complex<double> want = std::polar(1.0, -2.0 * 3.14159265358979323846 * f * lag);
      const std::complex<double> got = x[k] / x[0];
      EXPECT_NEAR(std::abs(got), 1.0, 1e-4) << hz << " Hz, mic " << k;
      EXPECT_NEAR(std::arg(got / want), 0.0, 1e-4) << hz << " Hz, mic " << k;
    }
  }
}

TEST(SceneSoundTest, LevelsLetTheKnockTriggerAndTheFanShowWithoutTriggering) {
  const SceneTruth t = SceneLayout();
  // The fan with the noise, between knocks: every 240-frame block of the
  // trigger stays below threshold + 10 dB (-45), the whole above -55.
  const std::vector<float> quiet = Synthesize(Sound(), KnockSample(0) - 2 * kRate, 2 * kRate);
  EXPECT_NEAR(LevelDbfs(quiet.data(), 2 * kRate), t.fanLevel, 0.3);
  double loudestBlock = -300.0;
  for (int b = 0; b + 240 <= 2 * kRate; b += 240) {
    loudestBlock = std::max(loudestBlock, LevelDbfs(quiet.data() + static_cast<std::size_t>(b) * kCh, 240));
  }
  EXPECT_LT(loudestBlock, -46.0);
  EXPECT_GT(LevelDbfs(quiet.data(), 2 * kRate), -53.0);

  // The noise alone: its level, independent between microphones.
  SceneSound noiseOnly = Sound();
  std::fill(noiseOnly.fan.begin(), noiseOnly.fan.end(), 0.0f);
  noiseOnly.knockPeriodSamples = 0;
  const std::vector<float> noise = Synthesize(noiseOnly, 12345, kRate);
  EXPECT_NEAR(LevelDbfs(noise.data(), kRate), t.noiseLevel, 0.2);
  for (int k = 1; k < kCh; ++k) {
    double cross = 0.0, a = 0.0, b = 0.0;
    for (int i = 0; i < kRate; ++i) {
      const double x = noise[static_cast<std::size_t>(i) * kCh];
      const double y = noise[static_cast<std::size_t>(i) * kCh + k];
      cross += x * y;
      a += x * x;
      b += y * y;
    }
    EXPECT_LT(std::fabs(cross / std::sqrt(a * b)), 0.02) << "mic " << k;
  }

  // The knock's first 240-frame block after its arrival: far above
  // threshold + 10 dB and the background + 15 dB.
  const std::int64_t arrival = KnockSample(0) + std::llround(t.knock.distance / 343.0 * kRate);
  const std::vector<float> knock = Synthesize(Sound(), arrival, 240);
  EXPECT_GT(LevelDbfs(knock.data(), 240), t.fanLevel + 25.0);
  float peak = 0.0f;
  for (float v : Synthesize(Sound(), arrival - 100, 4800)) peak = std::max(peak, std::fabs(v));
  EXPECT_LT(peak, 1.0f);
}

TEST(SceneSoundTest, BeamformerFindsTheKnockAndTheFan) {
  const SceneTruth t = SceneLayout();
  StdoutCapture quiet;  // Srp::Init logs
  Srp srp;
  srp.Init(kRate);
  SrpThreadsForSanitizers();
  for (int j : {0, 1}) {
    // The block of clip assembly: 512 frames before the loudest moment.
    const std::int64_t arrival = KnockSample(j) + std::llround(t.knock.distance / 343.0 * kRate);
    const std::vector<float> block = Synthesize(Sound(), arrival - 512, 2048);
    const double level = srp.Process(block.data(), 0.0);
    const Cell c = PeakCell(srp);
    EXPECT_EQ(c.column, t.knock.cellColumn) << "knock " << j;
    EXPECT_EQ(c.row, t.knock.cellRow) << "knock " << j;
    EXPECT_GT(level, -40.0);
  }
  for (double second : {1.0, 4.0, 7.3}) {
    const std::vector<float> block = Synthesize(Sound(), std::llround(second * kRate), 2048);
    const double level = srp.Process(block.data(), 0.0);
    const Cell c = PeakCell(srp);
    EXPECT_EQ(c.column, t.fan.cellColumn) << second << " s";
    EXPECT_EQ(c.row, t.fan.cellRow) << second << " s";
    EXPECT_GT(level, -55.0);
    EXPECT_LT(level, -45.0);
  }
}

TEST(ScenePictureTest, KnockReactionStartsAtTheKnockFrameAndLasts40Frames) {
  const SceneTruth t = SceneLayout();
  const std::int64_t first = std::llround(t.firstKnock * 1000);
  const std::int64_t period = std::llround(t.knockPeriod * 1000);
  struct Case {
    std::int64_t frame;
    int reaction;
  };
  const Case cases[] = {{0, -1},          {first - 1, -1}, {first, 0},
                        {first + 39, 39}, {first + 40, -1}, {first + period - 1, -1},
                        {first + period, 0}, {first + 7 * period + 5, 5}};
  for (const Case& c : cases) EXPECT_EQ(KnockReaction(t, c.frame), c.reaction) << c.frame;
}

TEST(ScenePictureTest, ComposedFramesDecodeToTheRenderedPictures) {
  // The transfer thread's shortcut (putting the code together from the
  // prepared codes of the still rows and the moving parts' states) must
  // decode to exactly what the code of the picture drawn pixel by pixel
  // decodes to, and never take more than the room it claims.
  const SceneTruth t = SceneLayout();
  const ScenePictures pictures = MakeScenePictures(t);
  ASSERT_GT(pictures.mostFrameBytes, 600u);
  EXPECT_LE(pictures.mostFrameBytes, 120000u / 4);
  std::vector<std::uint8_t> pixels(800 * 600), want(800 * 600), got(800 * 600);
  std::vector<std::uint8_t> reference(600 + 150 * 802);
  std::vector<std::uint8_t> code(pictures.mostFrameBytes);
  const std::int64_t knock = std::llround(t.firstKnock * 1000);
  std::vector<std::int64_t> frames = {0, 4999, 5000, 123457};
  for (std::int64_t n = knock - 2; n <= knock + 41; ++n) {
    if (n <= knock + 2 || n % 7 == 0 || n >= knock + 39) frames.push_back(n);
  }
  for (std::int64_t n : frames) {
    RenderScenePicture(t, n, pixels.data(), 800);
    const std::size_t referenceBytes = EncodeFrame(pixels.data(), 800, 800, 600, reference.data(), reference.size());
    ASSERT_GT(referenceBytes, 0u);
    ASSERT_EQ(DecodeFrame(want.data(), 800, 800, 600, reference.data(), referenceBytes, 1), 0);
    const std::uint32_t bytes = ComposeSceneFrame(pictures, t, n, code.data());
    ASSERT_LE(bytes, pictures.mostFrameBytes) << "frame " << n;
    ASSERT_EQ(DecodeFrame(got.data(), 800, 800, 600, code.data(), bytes, 1), 0) << "frame " << n;
    EXPECT_EQ(got, want) << "frame " << n;
  }
  // Every state of every part at once: the longest frame fits.
  std::uint32_t longest = 0;
  for (std::int64_t n = 0; n < 4 * 65536; n += 997) longest = std::max(longest, ComposeSceneFrame(pictures, t, n, code.data()));
  EXPECT_LE(longest, pictures.mostFrameBytes);
  EXPECT_EQ(SceneFrameBytes() % 4096, 0u);
  EXPECT_GE(SceneFrameBytes(), pictures.mostFrameBytes);
}

TEST(ScenePictureTest, BoxFlashesAtTheKnockAndTheFanTurnsEveryFrame) {
  const SceneTruth t = SceneLayout();
  const std::int64_t knock = std::llround(t.firstKnock * 1000);
  std::vector<std::uint8_t> a(800 * 600), b(800 * 600);
  auto at = [](const std::vector<std::uint8_t>& p, int x, int y) { return p[static_cast<std::size_t>(y) * 800 + x]; };
  // The box's face below its stripe, a few pixels under the source point.
  const int x = t.knock.pixelX, y = t.knock.pixelY + 10;
  RenderScenePicture(t, knock - 1, a.data(), 800);
  RenderScenePicture(t, knock, b.data(), 800);
  EXPECT_EQ(at(a, x, y), 120);
  EXPECT_EQ(at(b, x, y), 255);
  RenderScenePicture(t, knock + 20, b.data(), 800);
  EXPECT_LT(at(b, x, y), 140);
  EXPECT_GT(at(b, x, y), 120);
  // Jumped: the box's bottom edge has left the table.
  EXPECT_NE(at(b, x, 417), at(a, x, 417));

  // Consecutive frames differ around the fan's centre, and only in the fan,
  // the box (when it moves) and the digits.
  for (std::int64_t n : {std::int64_t{100}, std::int64_t{101}}) {
    RenderScenePicture(t, n, a.data(), 800);
    RenderScenePicture(t, n + 1, b.data(), 800);
    int fanChanges = 0, elsewhere = 0;
    for (int py = 0; py < 600; ++py) {
      for (int px = 0; px < 800; ++px) {
        if (at(a, px, py) == at(b, px, py)) continue;
        const bool inFan = std::hypot(px + 0.5 - t.fan.pixelX, py + 0.5 - t.fan.pixelY) < 70.0;
        const bool inDigits = px < 120 && py < 40;
        if (inFan) {
          ++fanChanges;
        } else if (!inDigits) {
          ++elsewhere;
        }
      }
    }
    EXPECT_GT(fanChanges, 200) << n;
    EXPECT_EQ(elsewhere, 0) << n;
  }
}

}  // namespace
