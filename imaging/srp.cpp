#include "imaging/srp.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "diag/log.h"
#include "imaging/channel_fft.h"
#include "imaging/quarter_cells.h"
#include "imaging/vector_lanes.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kPhatFloor = 1e-12f;
constexpr float kNormFloor = 1e-12f;
constexpr double kLevelFloor = 1e-24;
// The longest cosine taper at the ends of a short window: 1.3 ms at 48 kHz,
// so that a sound counts fully a millisecond or so after it arrives.
constexpr int kEndTaperFrames = 64;

// The array's two distances from its centre lines.
constexpr double kOffsets[2] = {0.021, 0.063};

// Bins are padded to a multiple of this many, the widest vector of any
// kernel below (16 floats of AVX-512); the padding bins hold zeros.
constexpr int kBinPadding = 16;


// Per quarter cell, eight bin-contiguous rows: cos and sin of the x phase
// for offsets 0.021 and 0.063, then the same for y. (Computing the outer
// phasors from the inner ones would halve the table, but costs more time
// in the multiplications than it saves in the loads.)
constexpr int kSteeringRows = 8;
// Per bin: 4 offset groups x 4 sign combinations x (re, im).
constexpr int kCombinedRows = 32;

// The cells of a worker's range pass over the bins a chunk at a time, so
// that the chunk of the combined spectra (32 rows of kChunkBins floats,
// 12 KB) stays in the core's first-level cache while kCellBlock cells use
// it; only the steering rows stream through. The power loop runs in stripes
// of kCellBlock cells.
constexpr int kChunkBins = 96;
constexpr int kCellBlock = 20;
static_assert(kChunkBins % kBinPadding == 0, "chunks of whole vectors");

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
//
// Adds the power of bins j0 .. j1 - 1 of the four directions of quarter
// cell q to acc, W bins at a time in vectors V.
template <typename V, int W>
TAVRISK_ALWAYS_INLINE void QuarterChunk(const QuarterArgs& a, int q, int j0, int j1, V acc[4]) {
  const int np = a.paddedBins;
  const float* t = a.steering + static_cast<std::size_t>(q) * kSteeringRows * np;
  const V zero = V{};
  V acc1 = acc[0], acc2 = acc[1], acc3 = acc[2], acc4 = acc[3];
  for (int j = j0; j < j1; j += W) {
    const V cx0 = LoadLanes<V>(t + j), sx0 = LoadLanes<V>(t + np + j);
    const V cx1 = LoadLanes<V>(t + 2 * np + j), sx1 = LoadLanes<V>(t + 3 * np + j);
    const V cy0 = LoadLanes<V>(t + 4 * np + j), sy0 = LoadLanes<V>(t + 5 * np + j);
    const V cy1 = LoadLanes<V>(t + 6 * np + j), sy1 = LoadLanes<V>(t + 7 * np + j);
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
  acc[0] = acc1;
  acc[1] = acc2;
  acc[2] = acc3;
  acc[3] = acc4;
}

// The power of the four directions of every quarter cell in
// qBegin .. qEnd - 1. Inlined into each kernel below, so that it is compiled
// once per target.
template <typename V, int W>
TAVRISK_ALWAYS_INLINE void QuarterPowerLanes(const QuarterArgs& a, int qBegin, int qEnd) {
  static_assert(sizeof(V) == W * sizeof(float), "lane count");
  static_assert(kBinPadding % W == 0, "padding");
  const int np = a.paddedBins;
  for (int q0 = qBegin; q0 < qEnd; q0 += kCellBlock) {
    const int q1 = std::min(q0 + kCellBlock, qEnd);
    V accs[kCellBlock][4] = {};
    for (int j0 = 0; j0 < np; j0 += kChunkBins) {
      const int j1 = std::min(j0 + kChunkBins, np);
      for (int q = q0; q < q1; ++q) QuarterChunk<V, W>(a, q, j0, j1, accs[q - q0]);
    }
    for (int q = q0; q < q1; ++q) StoreQuarterPowers<V, W>(accs[q - q0], q, a.power);
  }
}

// The stages of Process before the power loop. The 16 channels go in two
// halves of 8, one per worker, each half as one vector of 8 channels (the
// block's own order):
//
// Transform: removes each channel's mean, sums its squares for the level
// (in double precision, as the level asks), windows the samples and
// transforms them (ChannelFft), all 8 channels at once.
// Phase: takes the band's bins of the half's channels into the unit rows,
// channel by channel, and reduces each to its phase (the phase transform).
//
// Then, once both halves are done, Combine sums the four sign combinations
// of each offset group for the power loop.
constexpr int kHalfChannels = kSrpChannels / 2;
constexpr int kHalfWorkFloats = ChannelFftWorkFloats(kHalfChannels);
constexpr std::size_t kWorkAlignment = 64;

struct FrontArgs {
  const float* block;
  const float* window;
  const ChannelFft* fft;
  float* work;        // 2 x kHalfWorkFloats, one transform's work per half
  int firstBin;       // the band's bins are firstBin, firstBin + 1, ...
  int binCount;
  int paddedBins;
  const int (*channelOf)[4];
  float* unit;        // 2 x 16 rows of paddedBins: re, then im
  float* magnitude;   // 16 rows of paddedBins: what the phase transform divided by
  bool phaseOnly;     // the phase transform; else the bins are scaled by scale
  float scale;
  float* combined;    // kCombinedRows rows of paddedBins
  double squares[kSrpChannels];  // out: each channel's summed squares
};

// The band's bins of channels k0 .. k0 + 7 from their transforms in work,
// eight bins at a time through a small tile into the channels' rows; then
// the phase along each row, which the compiler vectorises for whatever
// target it builds it for.
TAVRISK_ALWAYS_INLINE void PhaseLoops(FrontArgs& a, int k0, const float* work) {
  const int np = a.paddedBins;
  const int n = a.binCount;
  constexpr int kTile = 8;
  for (int j0 = 0; j0 < n; j0 += kTile) {
    const int m = std::min(kTile, n - j0);
    float tileRe[kTile][kHalfChannels];
    float tileIm[kTile][kHalfChannels];
    for (int i = 0; i < m; ++i) {
      // The Nyquist bin (in the band at rates up to 20,000 Hz) comes out
      // with an imaginary part of exactly 0.
      Lanes8 re, im;
      ChannelFftBin<Lanes8>(*a.fft, work, a.firstBin + j0 + i, re, im);
      StoreLanes(tileRe[i], re);
      StoreLanes(tileIm[i], im);
    }
    for (int k = 0; k < kHalfChannels; ++k) {
      float* re = a.unit + (k0 + k) * np + j0;
      float* im = a.unit + (kSrpChannels + k0 + k) * np + j0;
      for (int i = 0; i < m; ++i) {
        re[i] = tileRe[i][k];
        im[i] = tileIm[i][k];
      }
    }
  }
  for (int k = k0; k < k0 + kHalfChannels; ++k) {
    float* re = a.unit + k * np;
    float* im = a.unit + (kSrpChannels + k) * np;
    if (!a.phaseOnly) {
      const float scale = a.scale;
      for (int j = 0; j < n; ++j) {
        re[j] *= scale;
        im[j] *= scale;
      }
      continue;
    }
    float* mag = a.magnitude + k * np;
    for (int j = 0; j < n; ++j) {
      // In double, so that the squares cannot overflow; cheaper than hypot.
      const double r = re[j];
      const double i = im[j];
      const double m = std::sqrt(r * r + i * i);
      const bool kept = m > kPhatFloor;
      re[j] = kept ? static_cast<float>(r / m) : 0.0f;
      im[j] = kept ? static_cast<float>(i / m) : 0.0f;
      mag[j] = kept ? static_cast<float>(m) : 0.0f;
    }
  }
}

TAVRISK_ALWAYS_INLINE void CombineLoops(FrontArgs& a) {
  const int np = a.paddedBins;
  const int n = a.binCount;
  const float* ur = a.unit;
  const float* ui = a.unit + kSrpChannels * np;
  for (int g = 0; g < 4; ++g) {
    const int* ch = a.channelOf[g];
    // Sign patterns: 0 (+x, +y), 1 (-x, +y), 2 (+x, -y), 3 (-x, -y).
    const float* r0 = ur + ch[0] * np;
    const float* r1 = ur + ch[1] * np;
    const float* r2 = ur + ch[2] * np;
    const float* r3 = ur + ch[3] * np;
    const float* i0 = ui + ch[0] * np;
    const float* i1 = ui + ch[1] * np;
    const float* i2 = ui + ch[2] * np;
    const float* i3 = ui + ch[3] * np;
    float* c = a.combined + static_cast<std::size_t>(g) * 8 * np;
    for (int j = 0; j < n; ++j) {
      // Pairwise, so that a mirrored or flipped array (channels swapped
      // within the pairs) gives exactly the same values with exact sign
      // changes, and the map reflects bit for bit.
      const float ra = r0[j] + r1[j], rb = r2[j] + r3[j], rc = r0[j] - r1[j], rd = r2[j] - r3[j];
      const float ia = i0[j] + i1[j], ib = i2[j] + i3[j], ic = i0[j] - i1[j], id = i2[j] - i3[j];
      c[j] = ra + rb;
      c[np + j] = ia + ib;
      c[2 * np + j] = rc + rd;
      c[3 * np + j] = ic + id;
      c[4 * np + j] = ra - rb;
      c[5 * np + j] = ia - ib;
      c[6 * np + j] = rc - rd;
      c[7 * np + j] = ic - id;
    }
  }
}

#if defined(__GNUC__)
typedef double Doubles8 __attribute__((vector_size(8 * sizeof(double))));

// The half's samples for the transform: each channel less its mean, times
// the window, with the squares summed on the way. The 8 channels are one
// vector of 8 doubles.
struct WindowedSamples {
  const float* block;  // the half's first channel in the block
  const float* window;
  Doubles8 mean;
  Doubles8 squares;
  TAVRISK_ALWAYS_INLINE Lanes8 operator()(int n) {
    const Doubles8 e = __builtin_convertvector(LoadLanes<Lanes8>(block + kSrpChannels * n), Doubles8) - mean;
    squares += e * e;
    return __builtin_convertvector(e, Lanes8) * window[n];
  }
};

TAVRISK_ALWAYS_INLINE void TransformLoops(FrontArgs& a, int k0, float* work) {
  const float* block = a.block + k0;
  Doubles8 sum = Doubles8{};
  for (int n = 0; n < kSrpBlockFrames; ++n) {
    sum += __builtin_convertvector(LoadLanes<Lanes8>(block + kSrpChannels * n), Doubles8);
  }
  WindowedSamples samples{block, a.window, sum / static_cast<double>(kSrpBlockFrames), Doubles8{}};
  ChannelFftForward<Lanes8>(*a.fft, samples, work);
  for (int k = 0; k < kHalfChannels; ++k) a.squares[k0 + k] = samples.squares[k];
}
#else
struct WindowedSamples {
  const float* block;
  const float* window;
  double mean[kHalfChannels];
  double squares[kHalfChannels];
  Lanes8 operator()(int n) {
    Lanes8 out;
    for (int k = 0; k < kHalfChannels; ++k) {
      const double e = block[kSrpChannels * n + k] - mean[k];
      squares[k] += e * e;
      out.v[k] = static_cast<float>(e) * window[n];
    }
    return out;
  }
};

TAVRISK_ALWAYS_INLINE void TransformLoops(FrontArgs& a, int k0, float* work) {
  WindowedSamples samples{a.block + k0, a.window, {}, {}};
  for (int n = 0; n < kSrpBlockFrames; ++n) {
    for (int k = 0; k < kHalfChannels; ++k) samples.mean[k] += samples.block[kSrpChannels * n + k];
  }
  for (double& m : samples.mean) m /= kSrpBlockFrames;
  ChannelFftForward<Lanes8>(*a.fft, samples, work);
  for (int k = 0; k < kHalfChannels; ++k) a.squares[k0 + k] = samples.squares[k];
}
#endif

// Transform and phase of channels 8 h .. 8 h + 7.
TAVRISK_ALWAYS_INLINE void HalfLoops(FrontArgs& a, int h) {
  const int k0 = h * kHalfChannels;
  float* work = a.work + static_cast<std::size_t>(h) * kHalfWorkFloats;
  TransformLoops(a, k0, work);
  PhaseLoops(a, k0, work);
}

// One build of the stages for one processor feature set.
struct KernelCode {
  void (*half)(FrontArgs&, int);
  void (*combine)(FrontArgs&);
  void (*quarter)(const QuarterArgs&, int, int);
};

void HalfPortable(FrontArgs& a, int h) { HalfLoops(a, h); }
void CombinePortable(FrontArgs& a) { CombineLoops(a); }
void QuarterPowerPortable(const QuarterArgs& a, int qBegin, int qEnd) {
  QuarterPowerLanes<Lanes8, 8>(a, qBegin, qEnd);
}
constexpr KernelCode kPortableCode = {HalfPortable, CombinePortable, QuarterPowerPortable};

// The vector kernels only where the compiler builds them for a chosen target
// and the stack keeps their 32- and 64-byte spills aligned (not so for
// Windows x64 with GCC).
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__)
#define TAVRISK_SRP_X86_KERNELS 1
#define TAVRISK_AVX2 __attribute__((target("avx2,fma")))
#define TAVRISK_AVX512 __attribute__((target("avx512f,fma")))
TAVRISK_AVX2 void HalfAvx2(FrontArgs& a, int h) { HalfLoops(a, h); }
TAVRISK_AVX2 void CombineAvx2(FrontArgs& a) { CombineLoops(a); }
TAVRISK_AVX2 void QuarterPowerAvx2(const QuarterArgs& a, int qBegin, int qEnd) {
  QuarterPowerLanes<Lanes8, 8>(a, qBegin, qEnd);
}
TAVRISK_AVX512 void HalfAvx512(FrontArgs& a, int h) { HalfLoops(a, h); }
TAVRISK_AVX512 void CombineAvx512(FrontArgs& a) { CombineLoops(a); }
TAVRISK_AVX512 void QuarterPowerAvx512(const QuarterArgs& a, int qBegin, int qEnd) {
  QuarterPowerLanes<Lanes16, 16>(a, qBegin, qEnd);
}
constexpr KernelCode kAvx2Code = {HalfAvx2, CombineAvx2, QuarterPowerAvx2};
constexpr KernelCode kAvx512Code = {HalfAvx512, CombineAvx512, QuarterPowerAvx512};
#else
#define TAVRISK_SRP_X86_KERNELS 0
#endif

const KernelCode& CodeOf(SrpKernel k) {
#if TAVRISK_SRP_X86_KERNELS
  if (k == SrpKernel::kAvx512) return kAvx512Code;
  if (k == SrpKernel::kAvx2) return kAvx2Code;
#endif
  (void)k;
  return kPortableCode;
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
  if (windowFrames <= 0 || windowFrames > kSrpBlockFrames) {
    for (int n = 0; n < kSrpBlockFrames; ++n) {
      window[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * n / (kSrpBlockFrames - 1)));
    }
  } else {
    // Flat, so that every frame of it counts alike, with short tapers that
    // keep its edges from spreading into other bins.
    const int first = kSrpBlockFrames - windowFrames;
    const int taper = std::max(1, std::min(windowFrames / 8, kEndTaperFrames));
    for (int n = 0; n < kSrpBlockFrames; ++n) {
      const int i = n - first;
      double w = 0.0;
      if (i >= 0) {
        const int edge = std::min(i, windowFrames - 1 - i);
        w = edge >= taper ? 1.0 : 0.5 - 0.5 * std::cos(kPi * (edge + 0.5) / taper);
      }
      window[n] = static_cast<float>(w);
    }
  }

  BuildSteering();
  map.assign(kMapCells, 0.0f);

  SharedChannelFft();  // the transform's factors, built once, here rather than in the first block
  work_.assign(2 * kHalfWorkFloats + kWorkAlignment / sizeof(float), 0.0f);
  combined_.assign(static_cast<std::size_t>(kCombinedRows) * paddedBins_, 0.0f);
  unit_.assign(static_cast<std::size_t>(2 * kSrpChannels) * paddedBins_, 0.0f);
  magnitude_.assign(static_cast<std::size_t>(kSrpChannels) * paddedBins_, 0.0f);
  power_.assign(kMapCells, 0.0f);
  // A bin's squared magnitude, times 2 for the negative frequencies, over
  // the transform length times the window's energy, is its share of the
  // mean square (Parseval).
  double windowEnergy = 0.0;
  for (float w : window) windowEnergy += static_cast<double>(w) * w;
  spectrumScale_ = std::sqrt(2.0 / (kSrpBlockFrames * windowEnergy));

  LogPrint("srp: %d Hz, %zu frequency bins (%.0f - %.0f Hz), %d x %d directions", sampleRate,
           bins.size(), static_cast<double>(band.low), static_cast<double>(band.high), kMapColumns,
           kMapRows);
  if (focalPixels != kFocalLengthPixels) {
    LogPrint("srp: field of view %.1f degrees", FovOfFocalLength(focalPixels));
  }
  if (method != &kMapMethods[0]) LogPrint("srp: map method %s", MethodText().c_str());
  if (windowFrames > 0 && windowFrames <= kSrpBlockFrames) {
    LogPrint("srp: window of the newest %d frames", windowFrames);
  }
}

void Srp::BuildSteering() {
  // Averages made with the microphones elsewhere would be read wrongly.
  ResetAverage();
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
      for (int i = 0; i < 2; ++i) {
        const double gx = -(u.x * kOffsets[i]) / kSpeedOfSound * 2.0 * kPi;
        const double gy = -(u.y * kOffsets[i]) / kSpeedOfSound * 2.0 * kPi;
        FillPhasors(gx * sampleRate / kSrpBlockFrames, bins, t + 2 * i * np, t + (2 * i + 1) * np);
        FillPhasors(gy * sampleRate / kSrpBlockFrames, bins, t + (4 + 2 * i) * np,
                    t + (5 + 2 * i) * np);
      }
    }
  }
}

double Srp::Process(const float* block, double smoothing) {
  peakLevelKnown_ = false;
  return method->process(*this, block, smoothing);
}

double Srp::Transform(const float* block, bool phaseOnly) {
  const KernelCode& code = CodeOf(SrpKernelSupported(kernel) ? kernel : SrpKernel::kPortable);
  const int np = paddedBins_;
  const int n = static_cast<int>(bins.size());
  FrontArgs front{};
  front.block = block;
  front.window = window.data();
  front.fft = &SharedChannelFft();
  // Each transform's elements of 64 bytes on whole cache lines.
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(work_.data());
  front.work = work_.data() + (kWorkAlignment - address % kWorkAlignment) % kWorkAlignment / sizeof(float);
  front.firstBin = n > 0 ? bins[0] : 1;
  front.binCount = n;
  front.paddedBins = np;
  front.channelOf = channelOf_;
  front.unit = unit_.data();
  front.magnitude = magnitude_.data();
  front.phaseOnly = phaseOnly;
  front.scale = static_cast<float>(spectrumScale_);
  front.combined = combined_.data();
  cv::parallel_for_(cv::Range(0, 2), [&front, &code](const cv::Range& range) {
    for (int h = range.start; h < range.end; ++h) code.half(front, h);
  }, 2);
  lastPhaseOnly_ = phaseOnly;
  double energy = 0.0;
  for (double e : front.squares) energy += e;
  return 10.0 * std::log10(energy / (kSrpChannels * kSrpBlockFrames) + kLevelFloor);
}

void Srp::SteeredPower(float* power) {
  const KernelCode& code = CodeOf(SrpKernelSupported(kernel) ? kernel : SrpKernel::kPortable);
  const int np = paddedBins_;
  std::fill(power, power + kMapCells, 0.0f);
  if (bins.empty()) return;
  FrontArgs front{};
  front.binCount = static_cast<int>(bins.size());
  front.paddedBins = np;
  front.channelOf = channelOf_;
  front.unit = unit_.data();
  front.combined = combined_.data();
  code.combine(front);
  const QuarterArgs args{steering.data(), combined_.data(), power, np};
  const auto quarter = code.quarter;
  cv::parallel_for_(cv::Range(0, kQuarterCells), [&args, quarter](const cv::Range& range) {
    quarter(args, range.start, range.end);
  }, kQuarterCells / kCellBlock);
}

void Srp::BlendPower(const float* power, double smoothing) {
  float pmax = power[0];
  for (int i = 0; i < kMapCells; ++i) pmax = std::max(pmax, power[i]);
  const float den = pmax + kNormFloor;
  for (int i = 0; i < kMapCells; ++i) {
    map[i] = static_cast<float>(static_cast<double>(power[i] / den) * (1.0 - smoothing) +
                                static_cast<double>(map[i]) * smoothing);
  }
}

double Srp::PeakLevel() {
  if (peakLevelKnown_) return peakLevel_;
  const int cell = static_cast<int>(std::max_element(map.begin(), map.end()) - map.begin());
  const Direction u = CellDirection(cell % kMapColumns, cell / kMapColumns, focalPixels);
  const int np = paddedBins_;
  const int n = static_cast<int>(bins.size());
  const double sx = mirror ? -1.0 : 1.0;
  const double sy = flip ? -1.0 : 1.0;
  // The beam of the cell over the band from the raw spectra, with each
  // microphone's phasor turned from bin to bin (the bins are consecutive).
  std::vector<std::complex<double>> beam(static_cast<std::size_t>(n));
  double diagonal = 0.0;
  for (int k = 0; k < kSrpChannels; ++k) {
    const double lead = (u.x * sx * kMicPositions[k].x + u.y * sy * kMicPositions[k].y) / kSpeedOfSound;
    const double step = -2.0 * kPi * sampleRate / kSrpBlockFrames * lead;
    const std::complex<double> turn = std::polar(1.0, step);
    std::complex<double> phasor;
    const float* re = unit_.data() + k * np;
    const float* im = unit_.data() + (kSrpChannels + k) * np;
    const float* mag = magnitude_.data() + k * np;
    for (int j = 0; j < n; ++j) {
      phasor = (j % kResync == 0) ? std::polar(1.0, step * bins[j]) : phasor * turn;
      const double scale = lastPhaseOnly_ ? mag[j] * spectrumScale_ : 1.0;
      const std::complex<double> x(re[j] * scale, im[j] * scale);
      beam[j] += phasor * x;
      diagonal += std::norm(x);
    }
  }
  double power = -diagonal;
  for (const std::complex<double>& b : beam) power += std::norm(b);
  power /= kSrpChannels * (kSrpChannels - 1);
  SetPeakLevel(10.0 * std::log10(std::max(power, 0.0) + kLevelFloor));
  return peakLevel_;
}

void Srp::ResetAverage() {
  average.weight = 0.0;
  average.power.clear();
  average.spectra.clear();
  average.roots.clear();
  average.blocks = 0;
}

std::string Srp::MethodText() const {
  char text[96];
  if (!method->averages) return method->name;
  if (method->levels) {
    std::snprintf(text, sizeof text, "%s %.2f s", method->name, averageSeconds);
  } else {
    std::snprintf(text, sizeof text, "%s %.2f s nu %d", method->name, averageSeconds, exponent);
  }
  return text;
}

cv::Mat Srp::CopyMap() const {
  cv::Mat m(kMapRows, kMapColumns, CV_32FC1);
  std::memcpy(m.data, map.data(), sizeof(float) * kMapCells);
  return m;
}
