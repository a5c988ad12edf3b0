#include "imaging/srp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "support/plane_wave.h"
#include "support/srp_reference.h"
#include "support/stdout_capture.h"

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

// The optimised power loop against a term-by-term double-precision
// evaluation, for sources on and off the grid and every orientation, at
// device rates from 8 kHz (where the band reaches the Nyquist bin) to 96 kHz.
TEST(SrpProcessTest, MatchesDoublePrecisionReference) {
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

TEST(SrpProcessTest, MirrorAndFlipReflectTheMapExactly) {
  std::vector<float> block = PlaneWaveBlock(PixelDirection(250, 130), 48000, 3);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] += 0.05f * std::cos(1.3f * i);
  Srp srp;
  srp.Init(48000);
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

TEST(MapCellToPixelTest, CellCentres) {
  EXPECT_EQ(MapCellToPixel(0, 0), cv::Point(10, 10));
  EXPECT_EQ(MapCellToPixel(39, 29), cv::Point(790, 590));
  EXPECT_EQ(MapCellToPixel(20, 15), cv::Point(410, 310));
}

}  // namespace
