#include "imaging/srp.h"

#include <cmath>
#include <cstring>

#include "diag/log.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kPhatFloor = 1e-12f;
constexpr float kNormFloor = 1e-12f;
constexpr double kLevelFloor = 1e-24;

// The array's inner distance from its centre lines; the outer one is three
// times as far.
constexpr double kInnerOffset = 0.021;

// Bins are padded to a multiple of this many, the widest vector of any
// kernel below (16 floats of AVX-512); the padding bins hold zeros.
constexpr int kBinPadding = 16;

constexpr int kQuarterColumns = kMapColumns / 2;
constexpr int kQuarterRows = kMapRows / 2;
constexpr int kQuarterCells = kQuarterColumns * kQuarterRows;

// Per quarter cell, four bin-contiguous rows: cos and sin of the x phase
// for the inner offset 0.021, then the same for y. The outer offset, 0.063,
// is three times the inner one, and its phasors are computed from these.
constexpr int kSteeringRows = 4;
// Per bin: 4 offset groups x 4 sign combinations x (re, im).
constexpr int kCombinedRows = 32;

struct QuarterArgs {
  const float* steering;
  const float* combined;
  float* power;
  int paddedBins;
};

// Steered power of the four mirror-image directions of quarter cell q.
//
// For one offset group the four microphones sit at (+-X, +-Y). With
// cx + i sx = e^{i theta_x} and cy + i sy = e^{i theta_y}, the steered sum
// over the group is cx cy A + i sx cy B + i cx sy C - sx sy D, where A, B, C,
// D are the sums of the phase-transformed spectra with the signs (++++),
// (x), (y) and (xy). Mirroring a direction negates sx, flipping negates sy,
// so the four directions share the four products P, Q, R, T below:
//   S1 = (P - T) + i(Q + R)   this direction
//   S2 = (P + T) + i(R - Q)   mirrored left-right
//   S3 = (P + T) + i(Q - R)   mirrored top-bottom
//   S4 = (P - T) - i(Q + R)   both
#if defined(__GNUC__)
// The vector values never cross a call boundary between differently built
// code (everything is inlined within this file), so the ABI note about
// passing them does not apply.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
// Bins in one vector value; the compiler maps it onto whatever vector
// registers the function's target has.
typedef float Lanes8 __attribute__((vector_size(8 * sizeof(float))));
typedef float Lanes16 __attribute__((vector_size(16 * sizeof(float))));
#define TAVRISK_ALWAYS_INLINE inline __attribute__((always_inline))
#else
// Plain arrays of lanes for compilers without vector extensions.
struct Lanes8 {
  float v[8];
  float operator[](int i) const { return v[i]; }
};
#define TAVRISK_LANES_OP(op)                                        \
  inline Lanes8 operator op(const Lanes8& a, const Lanes8& b) {     \
    Lanes8 r;                                                       \
    for (int i = 0; i < 8; ++i) r.v[i] = a.v[i] op b.v[i];          \
    return r;                                                       \
  }
TAVRISK_LANES_OP(+)
TAVRISK_LANES_OP(-)
TAVRISK_LANES_OP(*)
#undef TAVRISK_LANES_OP
inline Lanes8& operator+=(Lanes8& a, const Lanes8& b) { return a = a + b; }
#define TAVRISK_ALWAYS_INLINE inline
#endif

template <typename V>
TAVRISK_ALWAYS_INLINE V LoadLanes(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// W bins at a time in vectors V. Inlined into each kernel below, so that it
// is compiled once per target.
template <typename V, int W>
TAVRISK_ALWAYS_INLINE void QuarterPowerLanes(const QuarterArgs& a, int q) {
  static_assert(sizeof(V) == W * sizeof(float), "lane count");
  static_assert(kBinPadding % W == 0, "padding");
  const int np = a.paddedBins;
  const float* t = a.steering + static_cast<std::size_t>(q) * kSteeringRows * np;
  const V zero = V{};
  V acc1 = zero, acc2 = zero, acc3 = zero, acc4 = zero;
  for (int j = 0; j < np; j += W) {
    const V cx0 = LoadLanes<V>(t + j), sx0 = LoadLanes<V>(t + np + j);
    const V cy0 = LoadLanes<V>(t + 2 * np + j), sy0 = LoadLanes<V>(t + 3 * np + j);
    // The outer microphones sit three times as far out as the inner ones, so
    // their phasor is the inner one cubed: (c + i s)^3.
    const V cx2 = cx0 * cx0 - sx0 * sx0, sx2 = (cx0 + cx0) * sx0;
    const V cx1 = cx2 * cx0 - sx2 * sx0, sx1 = cx2 * sx0 + sx2 * cx0;
    const V cy2 = cy0 * cy0 - sy0 * sy0, sy2 = (cy0 + cy0) * sy0;
    const V cy1 = cy2 * cy0 - sy2 * sy0, sy1 = cy2 * sy0 + sy2 * cy0;
    V pr = zero, pi = zero, qr = zero, qi = zero, rr = zero, ri = zero, tr = zero, ti = zero;
    for (int g = 0; g < 4; ++g) {
      const V cx = (g & 1) ? cx1 : cx0;
      const V sx = (g & 1) ? sx1 : sx0;
      const V cy = (g & 2) ? cy1 : cy0;
      const V sy = (g & 2) ? sy1 : sy0;
      const float* c = a.combined + static_cast<std::size_t>(g) * 8 * np + j;
      const V w1 = cx * cy, w2 = sx * cy, w3 = cx * sy, w4 = sx * sy;
      pr += w1 * LoadLanes<V>(c);
      pi += w1 * LoadLanes<V>(c + np);
      qr += w2 * LoadLanes<V>(c + 2 * np);
      qi += w2 * LoadLanes<V>(c + 3 * np);
      rr += w3 * LoadLanes<V>(c + 4 * np);
      ri += w3 * LoadLanes<V>(c + 5 * np);
      tr += w4 * LoadLanes<V>(c + 6 * np);
      ti += w4 * LoadLanes<V>(c + 7 * np);
    }
    const V ptr = pr - tr, pti = pi - ti;
    const V ppr = pr + tr, ppi = pi + ti;
    const V sqr = qr + rr, sqi = qi + ri;
    const V dqr = rr - qr, dqi = ri - qi;
    const V s1r = ptr - sqi, s1i = pti + sqr;
    const V s2r = ppr - dqi, s2i = ppi + dqr;
    const V s3r = ppr + dqi, s3i = ppi - dqr;
    const V s4r = ptr + sqi, s4i = pti - sqr;
    acc1 += s1r * s1r + s1i * s1i;
    acc2 += s2r * s2r + s2i * s2i;
    acc3 += s3r * s3r + s3i * s3i;
    acc4 += s4r * s4r + s4i * s4i;
  }

  const int c = q % kQuarterColumns;
  const int r = q / kQuarterColumns;
  const int cells[4] = {
      kMapColumns * r + c,
      kMapColumns * r + (kMapColumns - 1 - c),
      kMapColumns * (kMapRows - 1 - r) + c,
      kMapColumns * (kMapRows - 1 - r) + (kMapColumns - 1 - c),
  };
  const V accs[4] = {acc1, acc2, acc3, acc4};
  for (int m = 0; m < 4; ++m) {
    float p = 0.0f;
    for (int l = 0; l < W; ++l) p += accs[m][l];
    a.power[cells[m]] = p;
  }
}

using QuarterKernel = void (*)(const QuarterArgs&, int);

void QuarterPowerPortable(const QuarterArgs& a, int q) { QuarterPowerLanes<Lanes8, 8>(a, q); }

// The vector kernels only where the compiler builds them for a chosen target
// and the stack keeps their 32- and 64-byte spills aligned (not so for
// Windows x64 with GCC).
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__)
#define TAVRISK_SRP_X86_KERNELS 1
__attribute__((target("avx2,fma"))) void QuarterPowerAvx2(const QuarterArgs& a, int q) {
  QuarterPowerLanes<Lanes8, 8>(a, q);
}
__attribute__((target("avx512f,fma"))) void QuarterPowerAvx512(const QuarterArgs& a, int q) {
  QuarterPowerLanes<Lanes16, 16>(a, q);
}
#else
#define TAVRISK_SRP_X86_KERNELS 0
#endif

QuarterKernel KernelOf(SrpKernel k) {
#if TAVRISK_SRP_X86_KERNELS
  if (k == SrpKernel::kAvx512) return QuarterPowerAvx512;
  if (k == SrpKernel::kAvx2) return QuarterPowerAvx2;
#endif
  (void)k;
  return QuarterPowerPortable;
}

// cos and sin of bins[j] * step for every j. The band's bins are
// consecutive, so each phasor is the one before turned by step: one complex
// product per bin instead of a cos and a sin, which keeps Init (and so a
// change of band) within a few milliseconds. Every kResync bins the phasor is
// computed afresh, so the rounding of the products never adds up over more
// than that many steps (a few 1e-16, far below float precision).
constexpr std::size_t kResync = 32;

void FillPhasors(double step, const std::vector<std::int32_t>& bins, float* cosines, float* sines) {
  const double turnRe = std::cos(step);
  const double turnIm = std::sin(step);
  double re = 1.0;
  double im = 0.0;
  for (std::size_t j = 0; j < bins.size(); ++j) {
    if (j % kResync == 0 || bins[j] != bins[j - 1] + 1) {
      const double phase = bins[j] * step;
      re = std::cos(phase);
      im = std::sin(phase);
    } else {
      const double nextRe = re * turnRe - im * turnIm;
      im = re * turnIm + im * turnRe;
      re = nextRe;
    }
    cosines[j] = static_cast<float>(re);
    sines[j] = static_cast<float>(im);
  }
}

}  // namespace

bool SrpKernelSupported(SrpKernel k) {
  switch (k) {
    case SrpKernel::kPortable:
      return true;
#if TAVRISK_SRP_X86_KERNELS
    case SrpKernel::kAvx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case SrpKernel::kAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
#else
    case SrpKernel::kAvx2:
    case SrpKernel::kAvx512:
      return false;
#endif
  }
  return false;
}

SrpKernel SrpBestKernel() {
  if (SrpKernelSupported(SrpKernel::kAvx512)) return SrpKernel::kAvx512;
  if (SrpKernelSupported(SrpKernel::kAvx2)) return SrpKernel::kAvx2;
  return SrpKernel::kPortable;
}

const char* SrpKernelName(SrpKernel k) {
  switch (k) {
    case SrpKernel::kAvx2:
      return "avx2";
    case SrpKernel::kAvx512:
      return "avx512";
    case SrpKernel::kPortable:
      break;
  }
  return "portable";
}

void Srp::Init(std::int32_t rate) {
  sampleRate = rate;
  kernel = SrpBestKernel();
  bins.clear();
  // Bin 0 is left out even when a band reaches down to 0 Hz: the block's
  // mean is removed, so it holds nothing, and it has no place in the packed
  // transform that Process reads.
  for (int b = 1; b <= kSrpBlockFrames / 2; ++b) {
    const double f = static_cast<double>(sampleRate) * b / kSrpBlockFrames;
    if (f >= band.low && f <= band.high) bins.push_back(b);
  }
  paddedBins_ = static_cast<int>((bins.size() + kBinPadding - 1) / kBinPadding * kBinPadding);

  window.resize(kSrpBlockFrames);
  for (int n = 0; n < kSrpBlockFrames; ++n) {
    window[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * n / (kSrpBlockFrames - 1)));
  }

  BuildSteering();
  map.assign(kMapCells, 0.0f);

  rows_.create(kSrpChannels, kSrpBlockFrames, CV_32FC1);
  spectrum_.create(kSrpChannels, kSrpBlockFrames, CV_32FC1);
  combined_.assign(static_cast<std::size_t>(kCombinedRows) * paddedBins_, 0.0f);
  power_.assign(kMapCells, 0.0f);

  LogPrint("srp: %d Hz, %zu frequency bins (%.0f - %.0f Hz), %d x %d directions", sampleRate,
           bins.size(), static_cast<double>(band.low), static_cast<double>(band.high), kMapColumns,
           kMapRows);
  if (focalPixels != kFocalLengthPixels) {
    LogPrint("srp: field of view %.1f degrees", FovOfFocalLength(focalPixels));
  }
}

void Srp::BuildSteering() {
  const double sx = mirror ? -1.0 : 1.0;
  const double sy = flip ? -1.0 : 1.0;
  for (int k = 0; k < kSrpChannels; ++k) {
    const double x = sx * kMicPositions[k].x;
    const double y = sy * kMicPositions[k].y;
    const int group = (std::fabs(x) > 0.042 ? 1 : 0) + (std::fabs(y) > 0.042 ? 2 : 0);
    const int signs = (x < 0 ? 1 : 0) + (y < 0 ? 2 : 0);
    channelOf_[group][signs] = k;
  }

  const int np = paddedBins_;
  steering.assign(static_cast<std::size_t>(kQuarterCells) * kSteeringRows * np, 0.0f);
  for (int r = 0; r < kQuarterRows; ++r) {
    for (int c = 0; c < kQuarterColumns; ++c) {
      const Direction u = CellDirection(c, r, focalPixels);
      float* t = steering.data() + static_cast<std::size_t>(kQuarterColumns * r + c) * kSteeringRows * np;
      const double gx = -(u.x * kInnerOffset) / kSpeedOfSound * 2.0 * kPi;
      const double gy = -(u.y * kInnerOffset) / kSpeedOfSound * 2.0 * kPi;
      FillPhasors(gx * sampleRate / kSrpBlockFrames, bins, t, t + np);
      FillPhasors(gy * sampleRate / kSrpBlockFrames, bins, t + 2 * np, t + 3 * np);
    }
  }
}

double Srp::Process(const float* block, double smoothing) {
  // Frame by frame, all 16 channels at once: the block is read in the order
  // it lies in memory, and the channel loops vectorise.
  double mean[kSrpChannels] = {};
  for (int n = 0; n < kSrpBlockFrames; ++n) {
    const float* frame = block + kSrpChannels * n;
    for (int k = 0; k < kSrpChannels; ++k) mean[k] += frame[k];
  }
  for (double& m : mean) m /= kSrpBlockFrames;
  double energies[kSrpChannels] = {};
  float* rows[kSrpChannels];
  for (int k = 0; k < kSrpChannels; ++k) rows[k] = rows_.ptr<float>(k);
  for (int n = 0; n < kSrpBlockFrames; ++n) {
    const float* frame = block + kSrpChannels * n;
    const float w = window[n];
    for (int k = 0; k < kSrpChannels; ++k) {
      const double e = frame[k] - mean[k];
      energies[k] += e * e;
      rows[k][n] = static_cast<float>(e) * w;
    }
  }
  double energy = 0.0;
  for (double e : energies) energy += e;
  // Real transforms of the 16 rows in one call; the packed output holds bin b
  // (0 < b < 1024) as (re, im) at 2b - 1 and 2b, and the Nyquist bin 1024,
  // which has no imaginary part, as its real part alone in the last value.
  cv::dft(rows_, spectrum_, cv::DFT_ROWS);

  const int np = paddedBins_;
  const std::size_t n = bins.size();
  for (std::size_t j = 0; j < n; ++j) {
    const int b = bins[j];
    float ur[kSrpChannels];
    float ui[kSrpChannels];
    for (int k = 0; k < kSrpChannels; ++k) {
      const float* s = spectrum_.ptr<float>(k);
      const float re = s[2 * b - 1];
      // The Nyquist bin is in the band at rates up to 20,000 Hz; 2b would be
      // the next row's first value (or past the matrix for the last row).
      const float im = 2 * b < kSrpBlockFrames ? s[2 * b] : 0.0f;
      // In double, so that the squares cannot overflow; cheaper than hypot.
      const double m = std::sqrt(static_cast<double>(re) * re + static_cast<double>(im) * im);
      if (m > kPhatFloor) {
        ur[k] = static_cast<float>(re / m);
        ui[k] = static_cast<float>(im / m);
      } else {
        ur[k] = 0.0f;
        ui[k] = 0.0f;
      }
    }
    for (int g = 0; g < 4; ++g) {
      const int* ch = channelOf_[g];
      // Sign patterns: 0 (+x, +y), 1 (-x, +y), 2 (+x, -y), 3 (-x, -y).
      const float r0 = ur[ch[0]], r1 = ur[ch[1]], r2 = ur[ch[2]], r3 = ur[ch[3]];
      const float i0 = ui[ch[0]], i1 = ui[ch[1]], i2 = ui[ch[2]], i3 = ui[ch[3]];
      float* c = combined_.data() + static_cast<std::size_t>(g) * 8 * np + j;
      // Pairwise, so that a mirrored or flipped array (channels swapped
      // within the pairs) gives exactly the same values with exact sign
      // changes, and the map reflects bit for bit.
      const float ra = r0 + r1, rb = r2 + r3, rc = r0 - r1, rd = r2 - r3;
      const float ia = i0 + i1, ib = i2 + i3, ic = i0 - i1, id = i2 - i3;
      c[0] = ra + rb;
      c[np] = ia + ib;
      c[2 * np] = rc + rd;
      c[3 * np] = ic + id;
      c[4 * np] = ra - rb;
      c[5 * np] = ia - ib;
      c[6 * np] = rc - rd;
      c[7 * np] = ic - id;
    }
  }

  const double level = 10.0 * std::log10(energy / (kSrpChannels * kSrpBlockFrames) + kLevelFloor);

  std::fill(power_.begin(), power_.end(), 0.0f);
  if (n > 0) {
    const QuarterArgs args{steering.data(), combined_.data(), power_.data(), np};
    const QuarterKernel quarter = KernelOf(SrpKernelSupported(kernel) ? kernel : SrpKernel::kPortable);
    cv::parallel_for_(cv::Range(0, kQuarterCells), [&args, quarter](const cv::Range& range) {
      for (int q = range.start; q < range.end; ++q) quarter(args, q);
    });
  }

  float pmax = power_[0];
  for (float p : power_) pmax = std::max(pmax, p);
  const float den = pmax + kNormFloor;
  for (int i = 0; i < kMapCells; ++i) {
    map[i] = static_cast<float>(static_cast<double>(power_[i] / den) * (1.0 - smoothing) +
                                static_cast<double>(map[i]) * smoothing);
  }
  return level;
}

cv::Mat Srp::CopyMap() const {
  cv::Mat m(kMapRows, kMapColumns, CV_32FC1);
  std::memcpy(m.data, map.data(), sizeof(float) * kMapCells);
  return m;
}
