#include "imaging/functional_map.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/core.hpp>

#include "imaging/quarter_cells.h"
#include "imaging/srp.h"
#include "imaging/vector_lanes.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kPitch = 0.042;
constexpr int kPairs = kSrpChannels * kSrpChannels;
// A bin whose averaged power is below this (in mean-square units, some
// -300 dBFS) holds nothing: it adds nothing to the map rather than noise
// divided by almost nothing.
constexpr double kTraceFloor = 1e-30;

// The lag rows of one bin position for the kernel, each PaddedBins() floats
// long: the real lag (0, 0); (0, n) for n = 1..3 as re, im; (m, 0) for
// m = 1..3 as re, im; then for m, n = 1..3 the sum S = R(m, n) + R(m, -n)
// and difference D = R(m, n) - R(m, -n), each as re, im.
constexpr int kRowZero = 0;
constexpr int kRowsAxisY = 1;
constexpr int kRowsAxisX = 7;
constexpr int kRowsPairs = 13;
constexpr int kLagRows = 49;

int LagIndex(int m, int n) { return (m + 3) * kLagSide + (n + 3); }

// The microphones' places on the grid in pitches (0..3), with mirror and
// flip.
void GridPlaces(bool mirror, bool flip, int* gx, int* gy) {
  for (int k = 0; k < kSrpChannels; ++k) {
    const double x = (mirror ? -1.0 : 1.0) * kMicPositions[k].x;
    const double y = (flip ? -1.0 : 1.0) * kMicPositions[k].y;
    gx[k] = static_cast<int>(std::lround((x + 0.063) / kPitch));
    gy[k] = static_cast<int>(std::lround((y + 0.063) / kPitch));
  }
}

struct LagArgs {
  const float* steering;  // the beamformer's quarter-cell phasor rows
  const float* lags;      // kLagRows rows of paddedBins
  float* power;           // 1,200
  int paddedBins;
  int exponent;
};

// Vectors go by reference: passed by value, their ABI differs between
// compilers' versions.
template <typename V>
TAVRISK_ALWAYS_INLINE void RaiseTo(V& v, int exponent) {
  V result = SplatLanes<V>(1.0f);
  for (int e = exponent; e > 0; e >>= 1) {
    if (e & 1) result *= v;
    v *= v;
  }
  v = result;
}

template <typename V>
TAVRISK_ALWAYS_INLINE void ClampBelowAtZero(V& v) {
#if defined(__GNUC__)
  const V zero = V{};
  v = v > zero ? v : zero;
#else
  for (int i = 0; i < 8; ++i) v[i] = v[i] > 0.0f ? v[i] : 0.0f;
#endif
}

// w^H M w of the four mirror-image directions of every quarter cell in
// qBegin .. qEnd - 1 from the lags of M, raised to the exponent and summed
// over the band. With A = e^{-i kx p} and B = e^{-i ky p} of the quarter
// cell (the steering rows of the 21 mm offset, squared), a^H M a is
//   R(0,0) + 2 Re[ sum_n R(0,n) B^n + sum_m A^m G_m(B) ],
//   G_m(B) = R(m,0) + sum_n (S_mn Re B^n + i D_mn Im B^n),
// and mirroring a direction conjugates A, flipping it conjugates B, which
// turns G_m(B) = X + iY into X - iY.
template <typename V, int W>
TAVRISK_ALWAYS_INLINE void LagPowerLanes(const LagArgs& a, int qBegin, int qEnd) {
  const int np = a.paddedBins;
  for (int q = qBegin; q < qEnd; ++q) {
    const float* t = a.steering + static_cast<std::size_t>(q) * 8 * np;
    V acc[4] = {};
    for (int j = 0; j < np; j += W) {
      const V cx = LoadLanes<V>(t + j), sx = LoadLanes<V>(t + np + j);
      const V cy = LoadLanes<V>(t + 4 * np + j), sy = LoadLanes<V>(t + 5 * np + j);
      V ar[3], ai[3], br[3], bi[3];
      ar[0] = cx * cx - sx * sx;
      ai[0] = cx * sx * 2.0f;
      br[0] = cy * cy - sy * sy;
      bi[0] = cy * sy * 2.0f;
      for (int p = 1; p < 3; ++p) {
        ar[p] = ar[p - 1] * ar[0] - ai[p - 1] * ai[0];
        ai[p] = ar[p - 1] * ai[0] + ai[p - 1] * ar[0];
        br[p] = br[p - 1] * br[0] - bi[p - 1] * bi[0];
        bi[p] = br[p - 1] * bi[0] + bi[p - 1] * br[0];
      }
      const float* l = a.lags + j;
      V zPlus = V{}, zMinus = V{};
      for (int n = 0; n < 3; ++n) {
        const V rr = br[n] * LoadLanes<V>(l + (kRowsAxisY + 2 * n) * np);
        const V ii = bi[n] * LoadLanes<V>(l + (kRowsAxisY + 2 * n + 1) * np);
        zPlus += rr - ii;
        zMinus += rr + ii;
      }
      V s1 = zPlus, s2 = zPlus, s3 = zMinus, s4 = zMinus;
      for (int m = 0; m < 3; ++m) {
        V xr = LoadLanes<V>(l + (kRowsAxisX + 2 * m) * np);
        V xi = LoadLanes<V>(l + (kRowsAxisX + 2 * m + 1) * np);
        V yr = V{}, yi = V{};
        for (int n = 0; n < 3; ++n) {
          const float* row = l + (kRowsPairs + (3 * m + n) * 4) * np;
          xr += LoadLanes<V>(row) * br[n];
          xi += LoadLanes<V>(row + np) * br[n];
          yr += LoadLanes<V>(row + 2 * np) * bi[n];
          yi += LoadLanes<V>(row + 3 * np) * bi[n];
        }
        const V gPlusR = xr - yi, gPlusI = xi + yr;
        const V gMinusR = xr + yi, gMinusI = xi - yr;
        const V u = ar[m] * gPlusR, v = ai[m] * gPlusI;
        const V u2 = ar[m] * gMinusR, v2 = ai[m] * gMinusI;
        s1 += u - v;
        s2 += u + v;
        s3 += u2 - v2;
        s4 += u2 + v2;
      }
      // w = a / 4: w^H M w is a^H M a / 16.
      const V r00 = LoadLanes<V>(l + kRowZero * np);
      V p[4] = {(r00 + s1 * 2.0f) * 0.0625f, (r00 + s2 * 2.0f) * 0.0625f, (r00 + s3 * 2.0f) * 0.0625f,
                (r00 + s4 * 2.0f) * 0.0625f};
      for (int d = 0; d < 4; ++d) {
        ClampBelowAtZero(p[d]);
        RaiseTo(p[d], a.exponent);
        acc[d] += p[d];
      }
    }
    StoreQuarterPowers<V, W>(acc, q, a.power);
  }
}

void LagPowerPortable(const LagArgs& a, int qBegin, int qEnd) { LagPowerLanes<Lanes8, 8>(a, qBegin, qEnd); }

#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target("avx2,fma"))) void LagPowerAvx2(const LagArgs& a, int qBegin, int qEnd) {
  LagPowerLanes<Lanes8, 8>(a, qBegin, qEnd);
}
#define TAVRISK_LAG_AVX2 1
#else
#define TAVRISK_LAG_AVX2 0
#endif

void (*LagPowerKernel(SrpKernel k))(const LagArgs&, int, int) {
#if TAVRISK_LAG_AVX2
  if (k != SrpKernel::kPortable && SrpKernelSupported(SrpKernel::kAvx2)) return LagPowerAvx2;
#endif
  (void)k;
  return LagPowerPortable;
}

// The lags of every bin's averaged C, for the level. Per thread, made once
// and reused.
std::vector<std::complex<double>>& LevelLags() {
  thread_local std::vector<std::complex<double>> lags;
  return lags;
}

// M = C^(1/nu) of the trace-normalised matrix of bin position j, into its
// lag rows.
void BinRoot(const Srp& srp, int j, float* lagRows,
             Eigen::SelfAdjointEigenSolver<Eigen::Matrix<std::complex<float>, 16, 16>>& solver) {
  const int np = srp.PaddedBins();
  const std::complex<double>* sum = srp.average.spectra.data() + static_cast<std::size_t>(j) * kPairs;
  const double weight = srp.average.weight;
  for (int row = 0; row < kLagRows; ++row) lagRows[static_cast<std::size_t>(row) * np + j] = 0.0f;
  double trace = 0.0;
  for (int k = 0; k < kSrpChannels; ++k) trace += sum[k * kSrpChannels + k].real();
  trace /= weight;
  if (!(trace > kTraceFloor)) return;  // its lag rows stay 0

  Eigen::Matrix<std::complex<float>, 16, 16> c;
  const double norm = 1.0 / (trace * weight);
  for (int col = 0; col < kSrpChannels; ++col) {
    for (int row = 0; row < kSrpChannels; ++row) {
      c(row, col) = std::complex<float>(sum[col * kSrpChannels + row] * norm);
    }
  }
  Eigen::Matrix<std::complex<float>, 16, 16> m;
  if (srp.average.blocks == 1) {
    // One block's matrix x x^H over its trace is u u^H with u of unit
    // length: its only eigenvalue is 1, and every power of it is itself.
    m = c;
  } else {
    solver.compute(c);
    Eigen::Matrix<float, 16, 1> roots;
    const float inverse = 1.0f / static_cast<float>(srp.exponent);
    for (int i = 0; i < kSrpChannels; ++i) roots(i) = std::pow(std::max(solver.eigenvalues()(i), 0.0f), inverse);
    const auto& v = solver.eigenvectors();
    m = v * roots.asDiagonal() * v.adjoint();
  }

  std::complex<double> lags[kLagCount];
  CoArrayLags(m.data(), srp.mirror, srp.flip, lags);
  auto put = [&](int row, double value) {
    lagRows[static_cast<std::size_t>(row) * np + j] = static_cast<float>(value);
  };
  put(kRowZero, lags[LagIndex(0, 0)].real());
  for (int n = 1; n <= 3; ++n) {
    put(kRowsAxisY + 2 * (n - 1), lags[LagIndex(0, n)].real());
    put(kRowsAxisY + 2 * (n - 1) + 1, lags[LagIndex(0, n)].imag());
  }
  for (int mm = 1; mm <= 3; ++mm) {
    put(kRowsAxisX + 2 * (mm - 1), lags[LagIndex(mm, 0)].real());
    put(kRowsAxisX + 2 * (mm - 1) + 1, lags[LagIndex(mm, 0)].imag());
    for (int n = 1; n <= 3; ++n) {
      const std::complex<double> s = lags[LagIndex(mm, n)] + lags[LagIndex(mm, -n)];
      const std::complex<double> d = lags[LagIndex(mm, n)] - lags[LagIndex(mm, -n)];
      const int row = kRowsPairs + (3 * (mm - 1) + (n - 1)) * 4;
      put(row, s.real());
      put(row + 1, s.imag());
      put(row + 2, d.real());
      put(row + 3, d.imag());
    }
  }
}

}  // namespace

template <typename T>
void CoArrayLags(const std::complex<T>* m, bool mirror, bool flip, std::complex<double>* lags) {
  int gx[kSrpChannels];
  int gy[kSrpChannels];
  GridPlaces(mirror, flip, gx, gy);
  for (int i = 0; i < kLagCount; ++i) lags[i] = 0.0;
  for (int l = 0; l < kSrpChannels; ++l) {
    for (int k = 0; k < kSrpChannels; ++k) {
      const std::complex<T> v = m[l * kSrpChannels + k];
      lags[LagIndex(gx[k] - gx[l], gy[k] - gy[l])] += std::complex<double>(v.real(), v.imag());
    }
  }
}

template void CoArrayLags<float>(const std::complex<float>*, bool, bool, std::complex<double>*);
template void CoArrayLags<double>(const std::complex<double>*, bool, bool, std::complex<double>*);

double DiagonalFreeBeam(const std::complex<double>* lags, const Direction& u, double frequency) {
  const double k = 2.0 * kPi * frequency / kSpeedOfSound * kPitch;
  const std::complex<double> a = std::polar(1.0, -k * u.x);
  const std::complex<double> b = std::polar(1.0, -k * u.y);
  // Every lag but (0, 0), the diagonal: the half with m > 0, or m = 0 and
  // n > 0, twice, since the other half holds their conjugates.
  std::complex<double> sum = 0.0;
  std::complex<double> am = 1.0;
  for (int m = 0; m <= 3; ++m) {
    std::complex<double> bn = std::pow(b, -3);
    for (int n = -3; n <= 3; ++n) {
      if (m > 0 || n > 0) sum += lags[LagIndex(m, n)] * am * bn;
      bn *= b;
    }
    am *= a;
  }
  return 2.0 * sum.real() / (kSrpChannels * (kSrpChannels - 1));
}

double ProcessFunctionalMap(Srp& srp, const float* block, double smoothing) {
  const double level = srp.Transform(block, false);
  const int np = srp.PaddedBins();
  const int n = static_cast<int>(srp.bins.size());
  MapAverage& avg = srp.average;
  const std::size_t size = static_cast<std::size_t>(n) * kPairs;
  if (avg.spectra.size() != size) {
    avg.spectra.assign(size, 0.0);
    avg.roots.assign(static_cast<std::size_t>(kLagRows) * np, 0.0f);
    avg.weight = 0.0;
    avg.blocks = 0;
  }
  const double decay = avg.weight > 0.0 ? AverageDecay(srp) : 0.0;
  avg.weight = avg.weight * decay + 1.0;
  ++avg.blocks;
  const float* spectra = srp.Spectra();

  // Which bins renew their roots in this map: all of them at first, then
  // every renewal-th bin in turn.
  const double averageMaps = srp.averageSeconds * srp.sampleRate / srp.hopFrames;
  const int renewal = avg.blocks == 1 ? 1
                                     : std::max(1, std::min(srp.rootRenewal,
                                                            static_cast<int>(averageMaps / 4.0)));
  const int turn = static_cast<int>((avg.blocks - 1) % renewal);

  std::vector<std::complex<double>>& levelLags = LevelLags();
  levelLags.resize(static_cast<std::size_t>(n) * kLagCount);
  float* lagRows = avg.roots.data();
  const Srp& frozen = srp;
  // Each worker adds the block to its bins' averages and takes their roots.
  cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& range) {
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix<std::complex<float>, 16, 16>> solver;
    for (int j = range.start; j < range.end; ++j) {
      const float* re = spectra + j;
      const float* im = spectra + kSrpChannels * np + j;
      double xr[kSrpChannels];
      double xi[kSrpChannels];
      for (int k = 0; k < kSrpChannels; ++k) {
        xr[k] = re[k * np];
        xi[k] = im[k * np];
      }
      std::complex<double>* c = avg.spectra.data() + static_cast<std::size_t>(j) * kPairs;
      for (int col = 0; col < kSrpChannels; ++col) {
        for (int row = 0; row < kSrpChannels; ++row) {
          // x_row conj(x_col)
          const double pr = xr[row] * xr[col] + xi[row] * xi[col];
          const double pi = xi[row] * xr[col] - xr[row] * xi[col];
          std::complex<double>& e = c[col * kSrpChannels + row];
          e = std::complex<double>(e.real() * decay + pr, e.imag() * decay + pi);
        }
      }
      std::complex<double>* lags = levelLags.data() + static_cast<std::size_t>(j) * kLagCount;
      CoArrayLags(c, frozen.mirror, frozen.flip, lags);
      for (int i = 0; i < kLagCount; ++i) lags[i] /= avg.weight;
      if (j % renewal == turn) BinRoot(frozen, j, lagRows, solver);
    }
  });

  float* power = srp.PowerScratch();
  std::fill(power, power + kMapCells, 0.0f);
  if (n > 0) {
    const LagArgs args{srp.steering.data(), avg.roots.data(), power, np, srp.exponent};
    const auto kernel = LagPowerKernel(srp.kernel);
    cv::parallel_for_(cv::Range(0, kQuarterCells), [&args, kernel](const cv::Range& range) {
      kernel(args, range.start, range.end);
    }, 15);
  }
  srp.BlendPower(power, smoothing);

  // The level of the shown map's peak direction.
  const int cell = static_cast<int>(std::max_element(srp.map.begin(), srp.map.end()) - srp.map.begin());
  const Direction u = CellDirection(cell % kMapColumns, cell / kMapColumns, srp.focalPixels);
  double beam = 0.0;
  for (int j = 0; j < n; ++j) {
    const double f = static_cast<double>(srp.sampleRate) * srp.bins[j] / kSrpBlockFrames;
    beam += DiagonalFreeBeam(levelLags.data() + static_cast<std::size_t>(j) * kLagCount, u, f);
  }
  srp.SetPeakLevel(10.0 * std::log10(std::max(beam, 0.0) + 1e-24));
  return level;
}
