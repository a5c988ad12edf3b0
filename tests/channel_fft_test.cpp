#include "imaging/channel_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>


namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kLanes = 8;
constexpr int kBins = kChannelFftPoints / 2 + 1;

// The lanes' signals, point by point: signal[n][lane].
using Signals = std::vector<std::vector<double>>;

// Every bin of every lane by the definition, in double precision.
std::vector<std::vector<std::complex<double>>> ReferenceBins(const Signals& x) {
  std::vector<double> c(kChannelFftPoints), s(kChannelFftPoints);
  for (int i = 0; i < kChannelFftPoints; ++i) {
    c[i] = std::cos(2.0 * kPi * i / kChannelFftPoints);
    s[i] = std::sin(2.0 * kPi * i / kChannelFftPoints);
  }
  std::vector<std::vector<std::complex<double>>> bins(kBins, std::vector<std::complex<double>>(kLanes));
  for (int k = 0; k < kBins; ++k) {
    for (int n = 0; n < kChannelFftPoints; ++n) {
      const int i = static_cast<int>((static_cast<long>(k) * n) % kChannelFftPoints);
      for (int l = 0; l < kLanes; ++l) bins[k][l] += x[n][l] * std::complex<double>(c[i], -s[i]);
    }
  }
  return bins;
}

// The lanes' transforms as the beamformer takes them: every point asked for
// once, every bin from 0 to the Nyquist bin.
struct Transformed {
  std::vector<std::vector<std::complex<double>>> bins;
  std::vector<int> calls;  // how often each point was asked for
};

Transformed Transform(const Signals& x) {
  const ChannelFft& fft = SharedChannelFft();
  std::vector<float> work(ChannelFftWorkFloats(kLanes));
  Transformed t;
  t.calls.assign(kChannelFftPoints, 0);
  auto sample = [&](int n) {
    ++t.calls.at(n);
    Lanes8 v;
    for (int l = 0; l < kLanes; ++l) v[l] = static_cast<float>(x[n][l]);
    return v;
  };
  ChannelFftForward<Lanes8>(fft, sample, work.data());
  t.bins.assign(kBins, std::vector<std::complex<double>>(kLanes));
  for (int k = 0; k < kBins; ++k) {
    Lanes8 re, im;
    ChannelFftBin<Lanes8>(fft, work.data(), k, re, im);
    for (int l = 0; l < kLanes; ++l) t.bins[k][l] = {re[l], im[l]};
  }
  return t;
}

// Each lane a signal of its own, so that lanes mixed up or points taken in
// the wrong order show; the signals' values as float, as the transform
// takes them.
TEST(ChannelFftTest, MatchesTheDefinitionInDoublePrecision) {
  struct Case {
    const char* name;
    double (*value)(int lane, int n);
  };
  const Case cases[] = {
      // At even and odd points, at both ends and near the middle.
      {"impulse", [](int lane, int n) { return n == (lane * 293 + 1) % 2048 ? 1.0 : 0.0; }},
      // On bins 0 (a constant), 1, 100, 511, 512, 1,000, 1,023 and 1,024.
      {"tone on a bin",
       [](int lane, int n) {
         const int bins[kLanes] = {0, 1, 100, 511, 512, 1000, 1023, 1024};
         return std::cos(2.0 * kPi * bins[lane] * n / 2048 + 0.3 * lane);
       }},
      {"tone between bins",
       [](int lane, int n) { return 0.7 * std::sin(2.0 * kPi * (37.5 + 123.37 * lane) * n / 2048 + lane); }},
      {"noise",
       [](int lane, int n) {
         // A hash of (lane, n) to [-1, 1).
         unsigned h = static_cast<unsigned>(n) * 2654435761u ^ static_cast<unsigned>(lane + 1) * 40503u;
         h ^= h >> 15;
         h *= 2246822519u;
         h ^= h >> 13;
         return static_cast<double>(h % 65536) / 32768.0 - 1.0;
       }},
  };
  for (const Case& c : cases) {
    Signals x(kChannelFftPoints, std::vector<double>(kLanes));
    for (int n = 0; n < kChannelFftPoints; ++n) {
      for (int l = 0; l < kLanes; ++l) x[n][l] = static_cast<float>(c.value(l, n));
    }
    const auto want = ReferenceBins(x);
    const Transformed got = Transform(x);
    EXPECT_EQ(got.calls, std::vector<int>(kChannelFftPoints, 1)) << c.name;
    for (int l = 0; l < kLanes; ++l) {
      // Float's rounding against the size of the whole spectrum: its
      // root-sum-square over the bins (Parseval: sqrt(2,048 sum x^2) for the
      // full spectrum).
      double energy = 0.0;
      for (int n = 0; n < kChannelFftPoints; ++n) energy += x[n][l] * x[n][l];
      const double scale = std::sqrt(kChannelFftPoints * energy);
      double worst = 0.0;
      int worstBin = 0;
      for (int k = 0; k < kBins; ++k) {
        const double e = std::abs(got.bins[k][l] - want[k][l]);
        if (e > worst) {
          worst = e;
          worstBin = k;
        }
      }
      EXPECT_LT(worst, 1e-6 * scale) << c.name << ", lane " << l << ": worst at bin " << worstBin
                                     << ", " << got.bins[worstBin][l] << " for " << want[worstBin][l];
    }
  }
}

// The bins of the real transform of a real signal: bin 0 and the Nyquist
// bin have no imaginary part at all, which the beamformer relies on.
TEST(ChannelFftTest, EndBinsAreExactlyReal) {
  Signals x(kChannelFftPoints, std::vector<double>(kLanes));
  for (int n = 0; n < kChannelFftPoints; ++n) {
    for (int l = 0; l < kLanes; ++l) x[n][l] = static_cast<float>(std::sin(0.37 * n * (l + 1)) + 0.1 * l);
  }
  const Transformed got = Transform(x);
  for (int l = 0; l < kLanes; ++l) {
    EXPECT_EQ(got.bins[0][l].imag(), 0.0) << "lane " << l;
    EXPECT_EQ(got.bins[kBins - 1][l].imag(), 0.0) << "lane " << l;
    EXPECT_NE(got.bins[kBins - 1][l].real(), 0.0) << "lane " << l;
  }
}

}  // namespace
