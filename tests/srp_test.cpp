#include "imaging/srp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "support/plane_wave.h"
#include "support/srp_reference.h"
#include "support/stdout_capture.h"
#include "sim/tone_source.h"

namespace {

struct Peak {
  int column;
  int row;
  float value;
};

Peak MapPeak(const std::vector<float>& map) {
  auto it = std::max_element(map.begin(), map.end());
  int i = static_cast<int>(it - map.begin());
  return Peak{i % kMapColumns, i / kMapColumns, *it};
}

TEST(SrpInitTest, BandBinsAtCommonRates) {
  struct Case {
    int rate;
    std::size_t count;
    int first;
    int last;
  };
  const Case cases[] = {
      {48000, 392, 35, 426},
      {44100, 427, 38, 464},
      {96000, 196, 18, 213},
      {25600, 737, 64, 800},  // both band edges fall on a bin and belong to it
  };
  for (const Case& c : cases) {
    Srp srp;
    srp.Init(c.rate);
    ASSERT_EQ(srp.bins.size(), c.count) << c.rate;
    EXPECT_EQ(srp.bins.front(), c.first) << c.rate;
    EXPECT_EQ(srp.bins.back(), c.last) << c.rate;
  }
}

TEST(SrpInitTest, LogsItsSetUpAndStartsWithAnEmptyMap) {
  StdoutCapture capture;
  Srp srp;
  srp.Init(48000);
  std::vector<std::string> lines = capture.Messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "srp: 48000 Hz, 392 frequency bins (800 - 10000 Hz), 40 x 30 directions");
  EXPECT_EQ(srp.map, std::vector<float>(kMapCells, 0.0f));
  EXPECT_EQ(srp.window.size(), 2048u);
  EXPECT_EQ(srp.window[0], 0.0f);
  EXPECT_EQ(srp.window[2047], 0.0f);
}

TEST(SrpInitTest, RateBelowTheBandGivesNoBinsAndAFlatMap) {
  StdoutCapture capture;
  Srp srp;
  srp.Init(1000);
  EXPECT_EQ(capture.Messages().at(0),
            "srp: 1000 Hz, 0 frequency bins (800 - 10000 Hz), 40 x 30 directions");
  std::vector<float> block = PlaneWaveBlock(CellDirection(5, 5), 1000);
  srp.Process(block.data(), 0.0);
  EXPECT_EQ(srp.map, std::vector<float>(kMapCells, 0.0f));
}

TEST(SrpBandTest, InitTakesTheBinsOfTheBandAndStartsAfresh) {
  struct Case {
    FrequencyBand band;
    std::size_t count;
    int first;
    int last;
    const char* line;
    bool heard = true;  // the test wave (300 - 12,000 Hz) sounds in the band
  };
  const Case cases[] = {
      {{800, 10000}, 392, 35, 426, "srp: 48000 Hz, 392 frequency bins (800 - 10000 Hz), 40 x 30 directions"},
      {{800, 2000}, 51, 35, 85, "srp: 48000 Hz, 51 frequency bins (800 - 2000 Hz), 40 x 30 directions"},
      {{2000, 5000}, 128, 86, 213, "srp: 48000 Hz, 128 frequency bins (2000 - 5000 Hz), 40 x 30 directions"},
      {{5000, 10000}, 213, 214, 426, "srp: 48000 Hz, 213 frequency bins (5000 - 10000 Hz), 40 x 30 directions"},
      // 4,500 Hz is bin 192 exactly: both edges inclusive, as for the full band.
      {{4500, 4500}, 1, 192, 192, "srp: 48000 Hz, 1 frequency bins (4500 - 4500 Hz), 40 x 30 directions"},
      // Down to 0 Hz: the DC bin stays out.
      {{0, 300}, 12, 1, 12, "srp: 48000 Hz, 12 frequency bins (0 - 300 Hz), 40 x 30 directions", false},
  };
  // One Srp for every band, as key B uses it: mirrored, with a map left over
  // from the band before.
  Srp srp;
  srp.mirror = true;
  srp.Init(48000);
  const std::vector<float> block = PlaneWaveBlock(CellDirection(6, 21), 48000);
  for (const Case& c : cases) {
    srp.Process(block.data(), 0.0);
    StdoutCapture capture;
    srp.band = c.band;
    srp.Init(48000);
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{c.line});
    ASSERT_EQ(srp.bins.size(), c.count) << c.line;
    EXPECT_EQ(srp.bins.front(), c.first) << c.line;
    EXPECT_EQ(srp.bins.back(), c.last) << c.line;
    EXPECT_EQ(srp.map, std::vector<float>(kMapCells, 0.0f)) << c.line;
    // Still mirrored: the wave from cell (6, 21) shows at column 39 - 6.
    srp.Process(block.data(), 0.0);
    if (!c.heard) continue;
    const Peak p = MapPeak(srp.map);
    EXPECT_EQ(p.column, 33) << c.line;
    EXPECT_EQ(p.row, 21) << c.line;
  }
}

// Two tones from two sides of the picture, each heard by every microphone
// with its exact plane-wave delay, over the virtual array's -70 dBFS of
// independent noise: a 1,000 Hz hum from cell (7, 16) and a 6,000 Hz whine
// from cell (32, 11), each spread over +-15 % as a machine's tone is. A band
// around one tone shows that tone whatever the levels.
//
// Two limits of the array show here. Its 126 mm aperture makes a 1,000 Hz
// beam wider than the whole picture (one cell moves the steered power by
// about 1e-4 of itself), so the low band's peak lands a few cells from the
// hum, on its side of the picture. And the phase transform weighs every bin
// alike, whatever its level: in the full band the whine's bins and its
// sharper beam outweigh a hum that is 20 dB louder.
TEST(SrpBandTest, BandPicksOneOfTwoTones) {
  const int rate = 48000;
  struct Source {
    double hz;
    int column;
    int row;
  };
  const Source hum{1000.0, 7, 16};
  const Source whine{6000.0, 32, 11};
  auto block = [&](double humRms, double whineRms) {
    const ToneSource low = MakeToneSource(21, 48, hum.hz * 0.85, hum.hz * 1.15, humRms);
    const ToneSource high = MakeToneSource(22, 48, whine.hz * 0.85, whine.hz * 1.15, whineRms);
    const Direction lowFrom = CellDirection(hum.column, hum.row);
    const Direction highFrom = CellDirection(whine.column, whine.row);
    NoiseGenerator noise = MakeNoiseGenerator(23);
    const double noiseRms = std::pow(10.0, -70.0 / 20.0);
    std::vector<float> b(static_cast<std::size_t>(kSrpBlockFrames) * kSrpChannels);
    for (int n = 0; n < kSrpBlockFrames; ++n) {
      const double t = static_cast<double>(n) / rate;
      for (int k = 0; k < kSrpChannels; ++k) {
        b[static_cast<std::size_t>(n) * kSrpChannels + k] = static_cast<float>(
            ToneSourceValue(low, t - MicDelaySeconds(lowFrom, k)) +
            ToneSourceValue(high, t - MicDelaySeconds(highFrom, k)) + noiseRms * NextGaussian(noise));
      }
    }
    return b;
  };
  struct Case {
    FrequencyBand band;
    double humRms;
    double whineRms;
    Source expected;
    int cells;  // how far the peak may lie from the expected source
  };
  const Case cases[] = {
      {{800, 10000}, 0.01, 0.1, whine, 1},  // the louder whine wins
      {{800, 10000}, 0.1, 0.01, whine, 1},  // ... and so does the quieter one
      {{800, 2000}, 0.1, 0.01, hum, 5},
      {{800, 2000}, 0.01, 0.1, hum, 5},     // the louder whine is outside the band
      {{5000, 10000}, 0.1, 0.01, whine, 1},  // the louder hum is outside the band
      {{5000, 10000}, 0.01, 0.1, whine, 1},
  };
  Srp srp;
  for (const Case& c : cases) {
    srp.band = c.band;
    srp.Init(rate);
    const std::vector<float> b = block(c.humRms, c.whineRms);
    srp.Process(b.data(), 0.0);
    const Peak p = MapPeak(srp.map);
    const std::string what = std::to_string(c.band.low) + "-" + std::to_string(c.band.high) +
                             " Hz, hum " + std::to_string(c.humRms) + ", whine " +
                             std::to_string(c.whineRms) + ": peak " + std::to_string(p.column) +
                             "," + std::to_string(p.row);
    EXPECT_LE(std::abs(p.column - c.expected.column), c.cells) << what;
    EXPECT_LE(std::abs(p.row - c.expected.row), c.cells) << what;
  }
}

// A plane wave from a cell's direction peaks at that cell with value 1,
// across the grid and at the usual sample rates.
TEST(SrpProcessTest, PlaneWavePeaksAtItsCell) {
  const int rates[] = {44100, 48000, 96000};
  const int cells[][2] = {{0, 0}, {39, 0}, {0, 29}, {39, 29}, {20, 15}, {19, 14},
                          {7, 22}, {31, 3}, {12, 9}, {26, 27}, {38, 16}, {1, 11}};
  for (int rate : rates) {
    Srp srp;
    srp.Init(rate);
    for (const auto& cell : cells) {
      std::vector<float> block = PlaneWaveBlock(CellDirection(cell[0], cell[1]), rate);
      srp.Process(block.data(), 0.0);
      Peak p = MapPeak(srp.map);
      EXPECT_EQ(p.column, cell[0]) << rate << " Hz, cell " << cell[0] << "," << cell[1];
      EXPECT_EQ(p.row, cell[1]) << rate << " Hz, cell " << cell[0] << "," << cell[1];
      EXPECT_NEAR(p.value, 1.0f, 1e-5f);
    }
  }
}

// Every power kernel this processor can run; the others are skipped.
class SrpKernelTest : public ::testing::TestWithParam<SrpKernel> {
 protected:
  void SetUp() override {
    if (!SrpKernelSupported(GetParam())) GTEST_SKIP() << SrpKernelName(GetParam()) << " not supported here";
  }
};

INSTANTIATE_TEST_SUITE_P(Kernels, SrpKernelTest,
                         ::testing::Values(SrpKernel::kPortable, SrpKernel::kAvx2, SrpKernel::kAvx512),
                         [](const ::testing::TestParamInfo<SrpKernel>& info) {
                           return std::string(SrpKernelName(info.param));
                         });

TEST(SrpKernelChoiceTest, InitPicksTheWidestSupportedKernel) {
  EXPECT_TRUE(SrpKernelSupported(SrpKernel::kPortable));
  const SrpKernel best = SrpBestKernel();
  EXPECT_TRUE(SrpKernelSupported(best));
  if (SrpKernelSupported(SrpKernel::kAvx512)) {
    EXPECT_EQ(best, SrpKernel::kAvx512);
  }
  Srp srp;
  srp.Init(48000);
  EXPECT_EQ(srp.kernel, best);
}

// The optimised power loop against a term-by-term double-precision
// evaluation, for sources on and off the grid and every orientation, at
// device rates from 8 kHz (where the band reaches the Nyquist bin) to 96 kHz.
TEST_P(SrpKernelTest, MatchesDoublePrecisionReference) {
  struct Case {
    double px;
    double py;
    bool mirror;
    bool flip;
  };
  const Case cases[] = {
      {610, 170, false, false},
      {123.4, 456.7, false, false},
      {400, 300, true, false},
      {700.5, 90.2, false, true},
      {55, 580, true, true},
  };
  const int rates[] = {8000, 16000, 22050, 44100, 48000, 96000};
  for (int rate : rates) {
    Srp srp;
    srp.Init(rate);
    srp.kernel = GetParam();
    for (const Case& c : cases) {
      srp.mirror = c.mirror;
      srp.flip = c.flip;
      srp.BuildSteering();
      std::vector<float> block = PlaneWaveBlock(PixelDirection(c.px, c.py), rate, 11);
      // Independent noise on every channel, so the map is not one clean peak.
      for (std::size_t i = 0; i < block.size(); ++i) block[i] += 0.02f * std::sin(0.37f * i * i);
      srp.Process(block.data(), 0.0);
      std::vector<double> ref = ReferenceSrpMap(block.data(), rate, c.mirror, c.flip);
      double worst = 0.0;
      for (int i = 0; i < kMapCells; ++i) worst = std::max(worst, std::fabs(srp.map[i] - ref[i]));
      EXPECT_LT(worst, 1e-5) << rate << " Hz, source at " << c.px << "," << c.py
                             << (c.mirror ? " mirrored" : "") << (c.flip ? " flipped" : "");
    }
  }
}

TEST_P(SrpKernelTest, MirrorAndFlipReflectTheMapExactly) {
  std::vector<float> block = PlaneWaveBlock(PixelDirection(250, 130), 48000, 3);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] += 0.05f * std::cos(1.3f * i);
  Srp srp;
  srp.Init(48000);
  srp.kernel = GetParam();
  srp.Process(block.data(), 0.0);
  const std::vector<float> plain = srp.map;

  struct Case {
    bool mirror;
    bool flip;
  };
  for (Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    srp.mirror = c.mirror;
    srp.flip = c.flip;
    srp.BuildSteering();
    srp.Process(block.data(), 0.0);
    for (int r = 0; r < kMapRows; ++r) {
      for (int col = 0; col < kMapColumns; ++col) {
        const int rr = c.flip ? kMapRows - 1 - r : r;
        const int cc = c.mirror ? kMapColumns - 1 - col : col;
        ASSERT_EQ(srp.map[kMapColumns * r + col], plain[kMapColumns * rr + cc])
            << "mirror " << c.mirror << " flip " << c.flip << " cell " << col << "," << r;
      }
    }
  }
}

TEST(SrpProcessTest, SmoothingBlendsWithTheOldMap) {
  Srp srp;
  srp.Init(48000);
  std::vector<float> a = PlaneWaveBlock(CellDirection(5, 5), 48000);
  std::vector<float> b = PlaneWaveBlock(CellDirection(30, 20), 48000);
  srp.Process(a.data(), 0.0);
  const std::vector<float> mapA = srp.map;
  srp.Process(b.data(), 0.0);
  const std::vector<float> mapB = srp.map;
  srp.Process(a.data(), 0.0);
  srp.Process(b.data(), 0.6);
  for (int i = 0; i < kMapCells; ++i) {
    EXPECT_NEAR(srp.map[i], 0.4 * mapB[i] + 0.6 * mapA[i], 1e-6) << i;
  }
}

TEST(SrpLevelTest, SilenceAndSineLevels) {
  Srp srp;
  srp.Init(48000);
  std::vector<float> tone = PlaneWaveBlock(CellDirection(10, 10), 48000);
  srp.Process(tone.data(), 0.0);
  const std::vector<float> before = srp.map;

  // Silence (and a constant per channel) leaves every spectrum below the
  // floor: level -240 dBFS and the old map scaled by the smoothing.
  std::vector<float> constant(2048 * 16);
  for (std::size_t i = 0; i < constant.size(); ++i) constant[i] = 0.25f * static_cast<float>(i % 16);
  EXPECT_DOUBLE_EQ(srp.Process(constant.data(), 0.5), -240.0);
  for (int i = 0; i < kMapCells; ++i) EXPECT_FLOAT_EQ(srp.map[i], 0.5f * before[i]);

  // A full-scale sine has mean square 0.5: about -3.0 dBFS, with or without
  // an offset on some channels.
  std::vector<float> sine(2048 * 16);
  for (int n = 0; n < 2048; ++n) {
    for (int k = 0; k < 16; ++k) {
      sine[16 * n + k] = static_cast<float>(std::sin(2 * 3.14159265358979 * 1000.0 * n / 48000.0));
    }
  }
  const double level = srp.Process(sine.data(), 0.0);
  EXPECT_NEAR(level, -3.0, 0.05);
  for (int n = 0; n < 2048; ++n) {
    sine[16 * n + 3] += 0.3f;
    sine[16 * n + 12] -= 0.7f;
  }
  EXPECT_NEAR(srp.Process(sine.data(), 0.0), level, 1e-4);
}

TEST(SrpMapTest, CopyMapIsIndependent) {
  Srp srp;
  srp.Init(48000);
  std::vector<float> block = PlaneWaveBlock(CellDirection(3, 4), 48000);
  srp.Process(block.data(), 0.0);
  cv::Mat copy = srp.CopyMap();
  ASSERT_EQ(copy.rows, 30);
  ASSERT_EQ(copy.cols, 40);
  ASSERT_EQ(copy.type(), CV_32FC1);
  EXPECT_EQ(copy.at<float>(4, 3), srp.map[40 * 4 + 3]);
  copy.setTo(0.0f);
  EXPECT_NEAR(srp.map[40 * 4 + 3], 1.0f, 1e-5f);
}

// Copies of one set-up (mirrored, 44.1 kHz, a narrower band) working on two
// threads at once give exactly the maps that the original gives one after
// the other: a copy has scratch of its own.
TEST(SrpMapTest, CopiesProcessOnTwoThreadsLikeTheOriginal) {
  Srp srp;
  srp.band = FrequencyBand{1000, 8000};
  srp.mirror = true;
  srp.Init(44100);
  const std::vector<float> a = PlaneWaveBlock(CellDirection(6, 21), 44100, 3);
  const std::vector<float> b = PlaneWaveBlock(CellDirection(33, 4), 44100, 5);
  const double levelA = srp.Process(a.data(), 0.0);
  const std::vector<float> mapA = srp.map;
  const double levelB = srp.Process(b.data(), 0.0);
  const std::vector<float> mapB = srp.map;

  Srp first(srp);
  Srp second;
  second = srp;
  double got[2] = {0.0, 0.0};
  std::thread other([&] {
    for (int i = 0; i < 50; ++i) got[1] = second.Process(b.data(), 0.0);
  });
  for (int i = 0; i < 50; ++i) got[0] = first.Process(a.data(), 0.0);
  other.join();
  EXPECT_EQ(got[0], levelA);
  EXPECT_EQ(got[1], levelB);
  EXPECT_EQ(first.map, mapA);
  EXPECT_EQ(second.map, mapB);
}

TEST(MapCellToPixelTest, CellCentres) {
  EXPECT_EQ(MapCellToPixel(0, 0), cv::Point(10, 10));
  EXPECT_EQ(MapCellToPixel(39, 29), cv::Point(790, 590));
  EXPECT_EQ(MapCellToPixel(20, 15), cv::Point(410, 310));
}

}  // namespace

namespace {

// A source at a known angle lands on the cell that the camera's field of
// view puts it in: 20 degrees right and 10 up is near the right edge of a
// 46-degree picture, a third of the way out in a 90-degree one, and off the
// GbE-2's 36.5-degree picture (clamped to its edge column).
TEST(SrpFieldOfViewTest, AngleLandsWhereTheLensPutsIt) {
  const double kDeg = 3.14159265358979323846 / 180.0;
  const double tx = std::tan(20.0 * kDeg), ty = std::tan(-10.0 * kDeg);
  const double n = std::sqrt(tx * tx + ty * ty + 1.0);
  const Direction u{tx / n, ty / n, 1.0 / n};
  const std::vector<float> block = PlaneWaveBlock(u, 48000);
  for (double fov : {46.0, 60.0, 90.0}) {
    Srp srp;
    srp.focalPixels = FocalLengthForFov(fov);
    srp.Init(48000);
    srp.Process(block.data(), 0.0);
    const Peak p = MapPeak(srp.map);
    // The pixel by the lens's own geometry: half the width at half the field.
    const double half = std::tan(fov / 2.0 * kDeg);
    const double px = 400.0 + 400.0 * tx / half, py = 300.0 + 400.0 * ty / half;
    EXPECT_LE(std::abs(p.column - static_cast<int>(px / 20.0)), 1) << fov << " degrees, pixel " << px;
    EXPECT_LE(std::abs(p.row - static_cast<int>(py / 20.0)), 1) << fov << " degrees, pixel " << py;
  }
  Srp gbe2;
  gbe2.Init(48000);
  gbe2.Process(block.data(), 0.0);
  EXPECT_EQ(MapPeak(gbe2.map).column, kMapColumns - 1);  // beyond the right edge
}

}  // namespace
