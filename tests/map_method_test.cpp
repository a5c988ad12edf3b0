// The map methods against a double-precision evaluation of their formulas,
// term by term, on recordings of plane waves from known cells.
#include "imaging/map_method.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/core.hpp>

#include "imaging/srp.h"
#include "sim/tone_source.h"
#include "support/srp_reference.h"

namespace {

using Complex = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 48000;
// Blocks start 1,024 samples apart, about 21 ms, so the 16 starts span 15 x 1,024 = 15,360
// samples, or 0.32 s.
constexpr int kHop = 1024;
constexpr int kBlocks = 16;

struct Source {
  ToneSource signal;
  int column;
  int row;
};

// kBlocks blocks, kHop apart, of the sources as plane waves (each
// microphone hears a source exactly MicDelaySeconds later) plus independent
// white noise on every microphone.
std::vector<float> Recording(const std::vector<Source>& sources, double noiseRms) {
  // The last block starts (kBlocks - 1) hops in and needs its full length after that, so RunBlocks
  // ends exactly at the end of the recording.
  const int frames = kSrpBlockFrames + (kBlocks - 1) * kHop;
  std::vector<float> out(static_cast<std::size_t>(frames) * kSrpChannels, 0.0f);
  // The fixed seed gives the same noise in every run. One generator serves the microphones in
  // turn, so each gets a different stretch of its sequence.
  NoiseGenerator noise = MakeNoiseGenerator(11);
  for (int k = 0; k < kSrpChannels; ++k) {
    for (int n = 0; n < frames; ++n) {
      double v = noiseRms * NextGaussian(noise);
      for (const Source& s : sources) {
        const double delay = MicDelaySeconds(CellDirection(s.column, s.row), k);
        // The source is a formula in time, so the delay is applied exactly, without rounding to
        // samples or interpolating.
        v += ToneSourceValue(s.signal, static_cast<double>(n) / kRate - delay);
      }
      out[static_cast<std::size_t>(n) * kSrpChannels + k] = static_cast<float>(v);
    }
  }
  return out;
}

ToneSource Tone(double hz, double rms) {
  ToneSource t;
  t.frequency = {hz};
  t.phase = {0.3};
  // A sine's rms is its amplitude over the square root of 2, so an rms of 0.05 needs an amplitude
  // of 0.0707.
  t.amplitude = rms * std::sqrt(2.0);
  return t;
}

// 1,200 Hz and its four harmonics, at equal levels.
ToneSource Hum(double rms) {
  ToneSource t;
  for (int h = 1; h <= 5; ++h) {
    t.frequency.push_back(1200.0 * h);
    t.phase.push_back(0.7 * h);
  }
  // Five partials of amplitude a have a mean square of 5 a^2 / 2; solving for a gives rms x
  // sqrt(2/5), or 0.0316 for an rms of 0.05.
  t.amplitude = rms * std::sqrt(2.0 / 5.0);
  return t;
}

// The band's spectra of one block in double precision, scaled so that the
// squared magnitudes summed over the band are the mean square in it:
// x[j * 16 + k].
std::vector<Complex> ReferenceSpectra(const float* block, const std::vector<std::int32_t>& bins) {
  const int n = kSrpBlockFrames;
  double windowEnergy = 0.0;
  std::vector<double> window(n);
  for (int i = 0; i < n; ++i) {
    // This is the symmetric Hann window, zero at both ends because it divides by n - 1 and not by
    // n.
    window[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * i / (n - 1));
    windowEnergy += window[i] * window[i];
  }
  // The squared magnitudes of a whole transform sum to n times the energy of the windowed signal,
  // about n x windowEnergy x its mean square. Only positive frequencies are kept, which hold half
  // of that, hence the 2.
  const double scale = std::sqrt(2.0 / (n * windowEnergy));
  std::vector<Complex> x(bins.size() * kSrpChannels);
  for (int k = 0; k < kSrpChannels; ++k) {
    double mean = 0.0;
    // The mean goes before windowing, since the window would otherwise spread a constant offset
    // into the neighbouring bins.
    for (int i = 0; i < n; ++i) mean += block[static_cast<std::size_t>(i) * kSrpChannels + k];
    mean /= n;
    cv::Mat row(1, n, CV_64FC1);
    for (int i = 0; i < n; ++i) {
      row.at<double>(0, i) = (block[static_cast<std::size_t>(i) * kSrpChannels + k] - mean) * window[i];
    }
    cv::Mat spectrum;
    cv::dft(row, spectrum, cv::DFT_COMPLEX_OUTPUT);
    for (std::size_t j = 0; j < bins.size(); ++j) {
      const cv::Vec2d z = spectrum.at<cv::Vec2d>(0, bins[j]);
      x[j * kSrpChannels + k] = Complex(z[0], z[1]) * scale;
    }
  }
  return x;
}

using Matrix = Eigen::Matrix<Complex, 16, 16>;
using Vector = Eigen::Matrix<Complex, 16, 1>;

// The exponentially averaged cross-spectral matrix of every bin over the
// recording's blocks, weighted as the averaging methods weigh them.
std::vector<Matrix> ReferenceAverage(const std::vector<float>& rec, const std::vector<std::int32_t>& bins,
                                     double averageSeconds) {
  // The weight a block keeps after one hop. For an average of 1 s it would be exp(-1024 / 48000),
  // about 0.979.
  const double decay = std::exp(-static_cast<double>(kHop) / (averageSeconds * kRate));
  std::vector<Matrix> sum(bins.size(), Matrix::Zero());
  double weight = 0.0;
  for (int b = 0; b < kBlocks; ++b) {
    const std::vector<Complex> x =
        ReferenceSpectra(rec.data() + static_cast<std::size_t>(b) * kHop * kSrpChannels, bins);
    for (std::size_t j = 0; j < bins.size(); ++j) {
      const Vector v = Eigen::Map<const Vector>(x.data() + j * kSrpChannels);
      // v v^H is the block's own matrix of rank one; its entry (a, b) holds microphone a's
      // spectrum times the conjugate of b's. The steering products below rely on this order.
      sum[j] = sum[j] * (b == 0 ? 0.0 : decay) + v * v.adjoint();
    }
    // The weight follows the same recurrence as the sums: 1 after the first block, 1 + decay after
    // the second. Dividing by it gives a true mean from the first block on, with no pull towards
    // zero.
    weight = weight * (b == 0 ? 0.0 : decay) + 1.0;
  }
  for (Matrix& m : sum) m /= weight;
  return sum;
}

// The phases with which a plane wave from the cell arrives at the
// microphones at frequency f: the array's response to it.
Vector Signature(int cell, double f, bool mirror, bool flip) {
  // Cells are numbered row by row, so the remainder is the column and the quotient the row.
  const Direction u = CellDirection(cell % kMapColumns, cell / kMapColumns);
  Vector v;
  for (int k = 0; k < kSrpChannels; ++k) {
    const double x = (mirror ? -1 : 1) * kMicPositions[k].x;
    const double y = (flip ? -1 : 1) * kMicPositions[k].y;
    // A positive phase is an early arrival, as at a microphone on the source's side of the origin.
    // Mirror and flip negate the microphone positions and leave the cell's direction alone. All
    // entries have magnitude 1, which the formulas below count on.
    v(k) = std::polar(1.0, 2.0 * kPi * f * (u.x * x + u.y * y) / kSpeedOfSound);
  }
  return v;
}

// Bins are spaced by the sample rate over the block length.
double Frequency(std::int32_t bin) { return static_cast<double>(kRate) * bin / kSrpBlockFrames; }

// steady: per cell, the sum over the band of (v^H C v - trace C) / 240.
std::vector<double> ReferenceSteady(const std::vector<Matrix>& c, const std::vector<std::int32_t>& bins,
                                    bool mirror = false, bool flip = false) {
  std::vector<double> p(kMapCells, 0.0);
  for (int d = 0; d < kMapCells; ++d) {
    for (std::size_t j = 0; j < bins.size(); ++j) {
      const Vector v = Signature(d, Frequency(bins[j]), mirror, flip);
      // Subtracting the trace removes the diagonal, where noise independent between microphones
      // gathers, and leaves 16 x 15 = 240 terms. A plane wave of power P from the cell gives (256
      // P - 16 P) / 240 = P, so the result reads as a mean square. Where a wave does not fit, it
      // can be negative.
      p[d] += ((v.adjoint() * c[j] * v)(0, 0).real() - c[j].trace().real()) / 240.0;
    }
  }
  return p;
}

// functional: per cell, the sum over the band of (w^H (C / trace C)^(1/nu) w)^nu.
std::vector<double> ReferenceFunctional(const std::vector<Matrix>& c, const std::vector<std::int32_t>& bins,
                                        int nu, bool mirror = false, bool flip = false) {
  std::vector<Matrix> roots;
  for (const Matrix& m : c) {
    // Dividing by the trace gives each bin the same weight however loud it is, and needs a trace
    // above zero, so this reference cannot take digital silence.
    Eigen::SelfAdjointEigenSolver<Matrix> solver(m / m.trace().real());
    Eigen::Matrix<double, 16, 1> l = solver.eigenvalues();
    // Rounding can leave a tiny negative eigenvalue, whose fractional power would be NaN, so it is
    // raised to zero first.
    for (int i = 0; i < 16; ++i) l(i) = std::pow(std::max(l(i), 0.0), 1.0 / nu);
    roots.push_back(solver.eigenvectors() * l.asDiagonal() * solver.eigenvectors().adjoint());
  }
  std::vector<double> p(kMapCells, 0.0);
  for (int d = 0; d < kMapCells; ++d) {
    for (std::size_t j = 0; j < bins.size(); ++j) {
      // The signature has length sqrt(16) = 4, so w has length 1. For a lone plane wave C / trace
      // C is w w^H at its own cell; its root is the same matrix and the bin adds exactly 1, the
      // most it can.
      const Vector w = Signature(d, Frequency(bins[j]), mirror, flip) / 4.0;
      p[d] += std::pow(std::max((w.adjoint() * roots[j] * w)(0, 0).real(), 0.0), nu);
    }
  }
  return p;
}

// Among equal maxima the first cell in row order wins.
int PeakCell(const std::vector<double>& p) {
  return static_cast<int>(std::max_element(p.begin(), p.end()) - p.begin());
}

// Cells that are larger than their eight neighbours, largest first.
std::vector<int> LocalMaxima(const std::vector<float>& map) {
  std::vector<int> cells;
  for (int r = 0; r < kMapRows; ++r) {
    for (int c = 0; c < kMapColumns; ++c) {
      const float v = map[r * kMapColumns + c];
      // Cells at zero never count, so an empty map gives an empty list, which the caller has to
      // check before taking the first entry.
      bool top = v > 0.0f;
      for (int dr = -1; dr <= 1 && top; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
          const int rr = r + dr, cc = c + dc;
          // Cells at the edge are compared only with the neighbours they have. The >= means that
          // two equal neighbours rule each other out, so a flat top yields no maximum.
          if ((dr || dc) && rr >= 0 && rr < kMapRows && cc >= 0 && cc < kMapColumns &&
              map[rr * kMapColumns + cc] >= v) {
            top = false;
            break;
          }
        }
      }
      if (top) cells.push_back(r * kMapColumns + c);
    }
  }
  std::sort(cells.begin(), cells.end(), [&](int a, int b) { return map[a] > map[b]; });
  return cells;
}

// A step of one cell in both directions at once still counts as near, so the target is a block of
// 3 x 3 cells.
bool Near(int cell, int column, int row) {
  return std::abs(cell % kMapColumns - column) <= 1 && std::abs(cell / kMapColumns - row) <= 1;
}

// The largest difference between the map and the reference normalised to
// its peak (negative values, where the formula has them, count as 0).
double LargestDifference(const std::vector<float>& map, const std::vector<double>& reference) {
  // Only the reference is divided by its peak, so the map must come already scaled to a peak of 1.
  // The reference's peak must be positive.
  const double peak = *std::max_element(reference.begin(), reference.end());
  double worst = 0.0;
  for (int d = 0; d < kMapCells; ++d) {
    worst = std::max(worst, std::fabs(map[d] - std::max(reference[d], 0.0) / peak));
  }
  return worst;
}

// The method and the orientation are set before Init is called with the sample rate.
Srp MethodSrp(const char* name, bool mirror = false, bool flip = false) {
  Srp srp;
  srp.method = FindMapMethod(name);
  srp.mirror = mirror;
  srp.flip = flip;
  srp.Init(kRate);
  return srp;
}

void RunBlocks(Srp& srp, const std::vector<float>& rec) {
  // Blocks overlap and go in by time. The averages match ReferenceAverage only if srp is fresh,
  // because the reference starts from block 0 with no past.
  for (int b = 0; b < kBlocks; ++b) srp.Process(rec.data() + static_cast<std::size_t>(b) * kHop * kSrpChannels, 0.0);
}

struct Case {
  const char* name;
  std::vector<Source> sources;
  bool findsEach;  // the two highest local maxima of the functional map are the sources
};

// The two broadband sources use different seeds, 4 and 5, so that they are separate signals; they
// share row 14 at columns 8 and 28.
std::vector<Case> Cases() {
  return {
      {"3 kHz tone", {{Tone(3000.0, 0.05), 9, 21}}, false},
      {"hum 1.2 kHz with harmonics", {{Hum(0.05), 31, 6}}, false},
      {"broadband", {{MakeToneSource(3, 200, 800.0, 10000.0, 0.05), 24, 17}}, false},
      {"two broadband sources 20 cells apart",
       {{MakeToneSource(4, 200, 800.0, 10000.0, 0.05), 8, 14}, {MakeToneSource(5, 200, 800.0, 10000.0, 0.05), 28, 14}},
       true},
  };
}

// Sensor noise 30 dB below a source of rms 0.05.
constexpr double kSensorNoise = 0.05 * 0.0316;

TEST(MapMethodTest, SteadyIsTheDiagonalFreeBeamOfTheAverageInLevels) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<float> rec = Recording(c.sources, kSensorNoise);
    Srp srp = MethodSrp("steady");
    RunBlocks(srp, rec);
    // The band and the averaging time come from srp itself, so the reference covers the same bins
    // with the same decay. What is tested is the formula, not the choice of these values.
    const std::vector<double> ref = ReferenceSteady(ReferenceAverage(rec, srp.bins, srp.averageSeconds), srp.bins);
    EXPECT_LT(LargestDifference(srp.map, ref), 2e-3);
    const int peak = PeakCell(ref);
    // The reference is not normalised here: its peak is still a mean square, which makes 10 log10
    // of it a level.
    EXPECT_NEAR(srp.PeakLevel(), 10.0 * std::log10(ref[peak]), 0.01);
    // Two sources of equal level may peak in either order. With a single source, front and back
    // are the same one.
    EXPECT_TRUE(Near(peak, c.sources[0].column, c.sources[0].row) ||
                Near(peak, c.sources.back().column, c.sources.back().row));
  }
}

TEST(MapMethodTest, FunctionalIsTheTraceNormalisedRootOfTheAverage) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<float> rec = Recording(c.sources, kSensorNoise);
    Srp srp = MethodSrp("functional");
    RunBlocks(srp, rec);
    const std::vector<Matrix> avg = ReferenceAverage(rec, srp.bins, srp.averageSeconds);
    // srp.exponent is the nu of the formula: the root is taken with 1 / nu and the beam raised to
    // nu again.
    const std::vector<double> ref = ReferenceFunctional(avg, srp.bins, srp.exponent);
    EXPECT_LT(LargestDifference(srp.map, ref), 1e-2);
    // Its level is steady's at its peak.
    const int peak = PeakCell(ref);
    // The functional values have lost their level through the division by the trace, so the level
    // is read from the steady formula, at the cell where the functional map peaks.
    EXPECT_NEAR(srp.PeakLevel(), 10.0 * std::log10(ReferenceSteady(avg, srp.bins)[peak]), 0.01);
    const std::vector<int> maxima = LocalMaxima(srp.map);
    ASSERT_FALSE(maxima.empty());
    if (c.findsEach) {
      ASSERT_GE(maxima.size(), 2u);
      const Source& a = c.sources[0];
      const Source& b = c.sources[1];
      // The two strongest maxima must be the two sources, in either order, since their levels are
      // equal.
      EXPECT_TRUE((Near(maxima[0], a.column, a.row) && Near(maxima[1], b.column, b.row)) ||
                  (Near(maxima[1], a.column, a.row) && Near(maxima[0], b.column, b.row)));
    } else {
      EXPECT_TRUE(Near(maxima[0], c.sources[0].column, c.sources[0].row));
    }
  }
}

TEST(MapMethodTest, MirrorAndFlipReflectTheAveragedMethods) {
  const std::vector<float> rec = Recording({{Tone(3000.0, 0.05), 9, 21}}, kSensorNoise);
  for (const char* name : {"steady", "functional"}) {
    SCOPED_TRACE(name);
    Srp plain = MethodSrp(name);
    RunBlocks(plain, rec);
    // Bit 0 is mirror and bit 1 is flip: 1 mirrors, 2 flips and 3 does both; 0 would be the plain
    // map itself.
    for (int orientation = 1; orientation < 4; ++orientation) {
      const bool mirror = orientation & 1;
      const bool flip = orientation & 2;
      Srp turned = MethodSrp(name, mirror, flip);
      RunBlocks(turned, rec);
      double worst = 0.0;
      for (int r = 0; r < kMapRows; ++r) {
        for (int c = 0; c < kMapColumns; ++c) {
          // On the 40 x 30 map the source at column 9, row 21 moves to column 39 - 9 = 30 when
          // mirrored and to row 29 - 21 = 8 when flipped. Every cell is compared, not just the
          // peak.
          const int rr = flip ? kMapRows - 1 - r : r;
          const int cc = mirror ? kMapColumns - 1 - c : c;
          worst = std::max(worst, static_cast<double>(std::fabs(turned.map[rr * kMapColumns + cc] -
                                                                plain.map[r * kMapColumns + c])));
        }
      }
      EXPECT_LT(worst, 1e-3) << "mirror " << mirror << " flip " << flip;
    }
  }
}

TEST(MapMethodTest, APlaneWaveReadsItsLevelAtOneMicrophone) {
  // A broadband wave within the band, no noise: steady's peak reads the
  // block's level, and every method's peak direction has that level.
  const std::vector<float> rec = Recording({{MakeToneSource(9, 200, 1000.0, 9000.0, 0.1), 17, 11}}, 0.0);
  for (const MapMethod& m : kMapMethods) {
    SCOPED_TRACE(m.name);
    Srp srp = MethodSrp(m.name);
    double level = 0.0;
    for (int b = 0; b < kBlocks; ++b) {
      // Each call overwrites level, so the last block's is the one compared below.
      level = srp.Process(rec.data() + static_cast<std::size_t>(b) * kHop * kSrpChannels, 0.0);
    }
    // An rms of 0.1 is 20 log10(0.1) = -20 dB.
    EXPECT_NEAR(level, -20.0, 0.3);
    EXPECT_NEAR(srp.PeakLevel(), level, 1.0);
  }
}

TEST(MapMethodTest, SrpPhatStaysTheOneBlockMapAndGetsAPeakLevel) {
  const std::vector<float> rec = Recording({{MakeToneSource(3, 200, 800.0, 10000.0, 0.05), 24, 17}}, kSensorNoise);
  Srp srp = MethodSrp("srp-phat");
  RunBlocks(srp, rec);
  // The reference gets only the last block: a map that carried anything over from the 15 blocks
  // before would differ from it.
  const float* last = rec.data() + static_cast<std::size_t>(kBlocks - 1) * kHop * kSrpChannels;
  const std::vector<double> ref = ReferenceSrpMap(last, kRate, false, false);
  double worst = 0.0;
  // Here neither side is rescaled, so the map has to agree with the reference in absolute values,
  // not just in shape.
  for (int d = 0; d < kMapCells; ++d) worst = std::max(worst, std::fabs(srp.map[d] - ref[d]));
  EXPECT_LT(worst, 1e-4);
  // The peak's level from the last block alone.
  std::vector<Matrix> one(srp.bins.size());
  const std::vector<Complex> x = ReferenceSpectra(last, srp.bins);
  for (std::size_t j = 0; j < srp.bins.size(); ++j) {
    const Vector v = Eigen::Map<const Vector>(x.data() + j * kSrpChannels);
    // A single block's matrix with no averaging, so ReferenceSteady gives that block's level at
    // the cell where the srp-phat reference peaks.
    one[j] = v * v.adjoint();
  }
  EXPECT_NEAR(srp.PeakLevel(), 10.0 * std::log10(ReferenceSteady(one, srp.bins)[PeakCell(ref)]), 0.01);
}

TEST(MapMethodTest, SilenceGivesNoMapAndTheLevelFloor) {
  const std::vector<float> silence(static_cast<std::size_t>(kSrpBlockFrames + (kBlocks - 1) * kHop) * kSrpChannels,
                                   0.0f);
  for (const MapMethod& m : kMapMethods) {
    SCOPED_TRACE(m.name);
    Srp srp = MethodSrp(m.name);
    RunBlocks(srp, silence);
    // Exact equality also rules out NaN, which a division by a zero peak or trace would leave
    // behind and which equals nothing.
    EXPECT_EQ(srp.map, std::vector<float>(kMapCells, 0.0f));
    // The logarithm of zero power would be minus infinity; the level stops at -240 instead.
    EXPECT_EQ(srp.PeakLevel(), -240.0);
  }
}

TEST(MapMethodTest, NamesFindTheirMethodsAndTheKeyCyclesThemAll) {
  // The addresses are compared, so a lookup has to return the table's own entry and not a copy
  // with the same name.
  for (const MapMethod& m : kMapMethods) EXPECT_EQ(FindMapMethod(m.name), &m);
  // Names match by exact case, and an unknown one gives a null pointer.
  EXPECT_EQ(FindMapMethod("SRP-PHAT"), nullptr);
  EXPECT_EQ(FindMapMethod(""), nullptr);
  const MapMethod* m = &kMapMethods[0];
  // As many steps as there are methods must lead back to the first, so the step after the last
  // entry has to wrap round.
  for (int i = 0; i < kMapMethodCount; ++i) m = &NextMapMethod(*m);
  EXPECT_EQ(m, &kMapMethods[0]);
  EXPECT_EQ(MapMethodNames(), "srp-phat, steady, functional");
}

}  // namespace
