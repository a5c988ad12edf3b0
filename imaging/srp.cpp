#include "imaging/srp.h"

#include <cmath>
#include <cstring>

#include "diag/log.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kPhatFloor = 1e-12f;
constexpr float kNormFloor = 1e-12f;
constexpr double kLevelFloor = 1e-24;

// The array's two distances from its centre lines.
constexpr double kOffsets[2] = {0.021, 0.063};

// Bins are processed in lanes of this many; the inner lane loops vectorise.
constexpr int kLanes = 8;

constexpr int kQuarterColumns = kMapColumns / 2;
constexpr int kQuarterRows = kMapRows / 2;
constexpr int kQuarterCells = kQuarterColumns * kQuarterRows;

// Per quarter cell, eight bin-contiguous rows: cos and sin of the x phase
// for offsets 0.021 and 0.063, then the same for y.
constexpr int kSteeringRows = 8;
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
// kLanes bins at a time in one vector value; the compiler maps it onto
// whatever vector registers the chosen target has.
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

inline Lanes LoadLanes(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
#else
// Plain arrays of lanes for compilers without vector extensions.
struct Lanes {
  float v[kLanes];
  Lanes() = default;
  Lanes(float x) {
    for (float& e : v) e = x;
  }
  float operator[](int i) const { return v[i]; }
};
#define TAVRISK_LANES_OP(op)                                        \
  inline Lanes operator op(const Lanes& a, const Lanes& b) {        \
    Lanes r;                                                        \
    for (int i = 0; i < kLanes; ++i) r.v[i] = a.v[i] op b.v[i];     \
    return r;                                                       \
  }
TAVRISK_LANES_OP(+)
TAVRISK_LANES_OP(-)
TAVRISK_LANES_OP(*)
#undef TAVRISK_LANES_OP
inline Lanes& operator+=(Lanes& a, const Lanes& b) { return a = a + b; }
inline Lanes LoadLanes(const float* p) {
  Lanes v;
  std::memcpy(v.v, p, sizeof v.v);
  return v;
}
#endif

// Not under ThreadSanitizer: the clones' resolver runs while the dynamic
// loader relocates the program, before the sanitizer's runtime is set up,
// and its instrumented code crashes there.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void QuarterPower(const QuarterArgs& a, int q) {
  const int np = a.paddedBins;
  const float* t = a.steering + static_cast<std::size_t>(q) * kSteeringRows * np;
  const Lanes zero = Lanes{} - Lanes{};
  Lanes acc1 = zero, acc2 = zero, acc3 = zero, acc4 = zero;
  for (int j = 0; j < np; j += kLanes) {
    const Lanes cx0 = LoadLanes(t + j), sx0 = LoadLanes(t + np + j);
    const Lanes cx1 = LoadLanes(t + 2 * np + j), sx1 = LoadLanes(t + 3 * np + j);
    const Lanes cy0 = LoadLanes(t + 4 * np + j), sy0 = LoadLanes(t + 5 * np + j);
    const Lanes cy1 = LoadLanes(t + 6 * np + j), sy1 = LoadLanes(t + 7 * np + j);
    Lanes pr = zero, pi = zero, qr = zero, qi = zero, rr = zero, ri = zero, tr = zero, ti = zero;
    for (int g = 0; g < 4; ++g) {
      const Lanes cx = (g & 1) ? cx1 : cx0;
      const Lanes sx = (g & 1) ? sx1 : sx0;
      const Lanes cy = (g & 2) ? cy1 : cy0;
      const Lanes sy = (g & 2) ? sy1 : sy0;
      const float* c = a.combined + static_cast<std::size_t>(g) * 8 * np + j;
      const Lanes w1 = cx * cy, w2 = sx * cy, w3 = cx * sy, w4 = sx * sy;
      pr += w1 * LoadLanes(c);
      pi += w1 * LoadLanes(c + np);
      qr += w2 * LoadLanes(c + 2 * np);
      qi += w2 * LoadLanes(c + 3 * np);
      rr += w3 * LoadLanes(c + 4 * np);
      ri += w3 * LoadLanes(c + 5 * np);
      tr += w4 * LoadLanes(c + 6 * np);
      ti += w4 * LoadLanes(c + 7 * np);
    }
    const Lanes ptr = pr - tr, pti = pi - ti;
    const Lanes ppr = pr + tr, ppi = pi + ti;
    const Lanes sqr = qr + rr, sqi = qi + ri;
    const Lanes dqr = rr - qr, dqi = ri - qi;
    const Lanes s1r = ptr - sqi, s1i = pti + sqr;
    const Lanes s2r = ppr - dqi, s2i = ppi + dqr;
    const Lanes s3r = ppr + dqi, s3i = ppi - dqr;
    const Lanes s4r = ptr + sqi, s4i = pti - sqr;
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
  const Lanes accs[4] = {acc1, acc2, acc3, acc4};
  for (int m = 0; m < 4; ++m) {
    float p = 0.0f;
    for (int l = 0; l < kLanes; ++l) p += accs[m][l];
    a.power[cells[m]] = p;
  }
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

Srp::Srp(const Srp& other) { *this = other; }

Srp& Srp::operator=(const Srp& other) {
  if (this == &other) return *this;
  mirror = other.mirror;
  flip = other.flip;
  sampleRate = other.sampleRate;
  band = other.band;
  focalPixels = other.focalPixels;
  bins = other.bins;
  window = other.window;
  steering = other.steering;
  map = other.map;
  paddedBins_ = other.paddedBins_;
  std::memcpy(channelOf_, other.channelOf_, sizeof channelOf_);
  // cv::Mat copies would share their pixels; the scratch must not be shared.
  rows_ = other.rows_.clone();
  spectrum_ = other.spectrum_.clone();
  combined_ = other.combined_;
  power_ = other.power_;
  return *this;
}

void Srp::Init(std::int32_t rate) {
  sampleRate = rate;
  bins.clear();
  // Bin 0 is left out even when a band reaches down to 0 Hz: the block's
  // mean is removed, so it holds nothing, and it has no place in the packed
  // transform that Process reads.
  for (int b = 1; b <= kSrpBlockFrames / 2; ++b) {
    const double f = static_cast<double>(sampleRate) * b / kSrpBlockFrames;
    if (f >= band.low && f <= band.high) bins.push_back(b);
  }
  paddedBins_ = static_cast<int>((bins.size() + kLanes - 1) / kLanes * kLanes);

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
      for (int i = 0; i < 2; ++i) {
        const double gx = -(u.x * kOffsets[i]) / kSpeedOfSound * 2.0 * kPi;
        const double gy = -(u.y * kOffsets[i]) / kSpeedOfSound * 2.0 * kPi;
        FillPhasors(gx * sampleRate / kSrpBlockFrames, bins, t + (2 * i) * np, t + (2 * i + 1) * np);
        FillPhasors(gy * sampleRate / kSrpBlockFrames, bins, t + (4 + 2 * i) * np,
                    t + (4 + 2 * i + 1) * np);
      }
    }
  }
}

double Srp::Process(const float* block, double smoothing) {
  double energy = 0.0;
  for (int k = 0; k < kSrpChannels; ++k) {
    double sum = 0.0;
    for (int n = 0; n < kSrpBlockFrames; ++n) sum += block[kSrpChannels * n + k];
    const double mean = sum / kSrpBlockFrames;
    float* row = rows_.ptr<float>(k);
    for (int n = 0; n < kSrpBlockFrames; ++n) {
      const double e = block[kSrpChannels * n + k] - mean;
      energy += e * e;
      row[n] = static_cast<float>(e) * window[n];
    }
  }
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
      const float m = std::hypot(re, im);
      if (m > kPhatFloor) {
        ur[k] = re / m;
        ui[k] = im / m;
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
    cv::parallel_for_(cv::Range(0, kQuarterCells), [&args](const cv::Range& range) {
      for (int q = range.start; q < range.end; ++q) QuarterPower(args, q);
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
