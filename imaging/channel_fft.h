#pragma once
// Real transforms of 2,048 points for several channels at once, one channel
// per lane of a vector: the beamformer's block holds its channels
// interleaved, so a frame's channels already form a vector and every
// butterfly works on all of them without shuffles.
//
// The 2,048 real points x[n] go in as the 1,024 complex points
// z[m] = x[2m] + i x[2m + 1]; a radix-4 transform in place (decimation in
// frequency, five stages) leaves Z in base-4 digit-reversed order, and
// ChannelFftBin splits Z[k] and Z[1024 - k] into bin k of the real
// transform. Bins are those of an unscaled forward transform:
// X[k] = sum over n of x[n] e^{-2 pi i k n / 2048}.
//
// The functions below are templates inlined into their caller, so that each
// of the beamformer's kernels builds them for its own target.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/vector_lanes.h"

constexpr int kChannelFftPoints = 2048;                 // real points per channel
constexpr int kChannelFftInner = kChannelFftPoints / 2;  // complex points of the inner transform

// Twiddle factors, computed in double and stored as float, and the order in
// which the inner transform leaves its bins.
struct ChannelFft {
  // The radix-4 stages of lengths 1,024, 256, 64 and 16 one after another;
  // per stage and index j below a quarter of its length, the factors
  // e^{-2 pi i m j / length} for m = 1, 2, 3 as (re, im) pairs: 6 floats.
  // (The last stage, of length 4, multiplies by nothing.)
  std::vector<float> stageFactors;
  // e^{-2 pi i k / 2048} for k = 0 .. 1,024, which splits bin k.
  std::vector<float> splitRe;
  std::vector<float> splitIm;
  // position[k]: the element of the work space that holds Z[k].
  std::vector<std::int32_t> position;
};

// The one set of factors that every transform uses, built on the first call
// (which may come from any thread) and never changed after.
const ChannelFft& SharedChannelFft();

// Floats of work space for one transform of W lanes: 1,024 complex
// elements, each W real parts followed by W imaginary parts.
constexpr int ChannelFftWorkFloats(int lanes) { return kChannelFftInner * 2 * lanes; }

namespace channel_fft_detail {

// One radix-4 butterfly of decimation in frequency on a, b, c, d (values at
// j, j + q, j + 2q, j + 3q), its outputs 1 .. 3 turned by f (6 floats, or
// nullptr for none), stored at out, out + step, out + 2 step, out + 3 step.
template <typename V>
TAVRISK_ALWAYS_INLINE void Butterfly(const V& ar, const V& ai, const V& br, const V& bi, const V& cr,
                                     const V& ci, const V& dr, const V& di, const float* f, float* out,
                                     int step) {
  constexpr int W = sizeof(V) / sizeof(float);
  const V t0r = ar + cr, t0i = ai + ci;
  const V t1r = ar - cr, t1i = ai - ci;
  const V t2r = br + dr, t2i = bi + di;
  // (b - d) times -i.
  const V t3r = bi - di, t3i = dr - br;
  const V y1r = t1r + t3r, y1i = t1i + t3i;
  const V y2r = t0r - t2r, y2i = t0i - t2i;
  const V y3r = t1r - t3r, y3i = t1i - t3i;
  StoreLanes(out, t0r + t2r);
  StoreLanes(out + W, t0i + t2i);
  if (f == nullptr) {
    StoreLanes(out + step, y1r);
    StoreLanes(out + step + W, y1i);
    StoreLanes(out + 2 * step, y2r);
    StoreLanes(out + 2 * step + W, y2i);
    StoreLanes(out + 3 * step, y3r);
    StoreLanes(out + 3 * step + W, y3i);
    return;
  }
  StoreLanes(out + step, y1r * f[0] - y1i * f[1]);
  StoreLanes(out + step + W, y1r * f[1] + y1i * f[0]);
  StoreLanes(out + 2 * step, y2r * f[2] - y2i * f[3]);
  StoreLanes(out + 2 * step + W, y2r * f[3] + y2i * f[2]);
  StoreLanes(out + 3 * step, y3r * f[4] - y3i * f[5]);
  StoreLanes(out + 3 * step + W, y3r * f[5] + y3i * f[4]);
}

// The butterflies of one stage in place, for the elements at p.
template <typename V>
TAVRISK_ALWAYS_INLINE void Stage(float* p, int length, const float* factors) {
  constexpr int W = sizeof(V) / sizeof(float);
  constexpr int E = 2 * W;
  const int q = length / 4;
  for (int s = 0; s < kChannelFftInner; s += length) {
    for (int j = 0; j < q; ++j) {
      float* e = p + (s + j) * E;
      Butterfly<V>(LoadLanes<V>(e), LoadLanes<V>(e + W), LoadLanes<V>(e + q * E),
                   LoadLanes<V>(e + q * E + W), LoadLanes<V>(e + 2 * q * E),
                   LoadLanes<V>(e + 2 * q * E + W), LoadLanes<V>(e + 3 * q * E),
                   LoadLanes<V>(e + 3 * q * E + W), factors ? factors + 6 * j : nullptr, e, q * E);
    }
  }
}

}  // namespace channel_fft_detail

// Transforms W channels (the lanes of V) into work, which holds
// ChannelFftWorkFloats(W) floats. sample(n) returns the lanes' point n
// (0 .. 2,047); it is called once for every n, in no particular order, so it
// can window the samples and sum what it needs on the way.
template <typename V, typename Sample>
TAVRISK_ALWAYS_INLINE void ChannelFftForward(const ChannelFft& fft, Sample&& sample, float* work) {
  constexpr int W = sizeof(V) / sizeof(float);
  constexpr int E = 2 * W;
  constexpr int q = kChannelFftInner / 4;
  const float* factors = fft.stageFactors.data();
  // The first stage takes its points straight from sample.
  for (int j = 0; j < q; ++j) {
    const V ar = sample(2 * j), ai = sample(2 * j + 1);
    const V br = sample(2 * (j + q)), bi = sample(2 * (j + q) + 1);
    const V cr = sample(2 * (j + 2 * q)), ci = sample(2 * (j + 2 * q) + 1);
    const V dr = sample(2 * (j + 3 * q)), di = sample(2 * (j + 3 * q) + 1);
    channel_fft_detail::Butterfly<V>(ar, ai, br, bi, cr, ci, dr, di, factors + 6 * j, work + j * E,
                                     q * E);
  }
  factors += 6 * q;
  for (int length = q; length > 4; length /= 4) {
    channel_fft_detail::Stage<V>(work, length, factors);
    factors += 6 * (length / 4);
  }
  channel_fft_detail::Stage<V>(work, 4, nullptr);
}

// Bin k (0 .. 1,024) of the lanes' real transforms, from ChannelFftForward's
// work.
template <typename V>
TAVRISK_ALWAYS_INLINE void ChannelFftBin(const ChannelFft& fft, const float* work, int k, V& re,
                                         V& im) {
  constexpr int W = sizeof(V) / sizeof(float);
  constexpr int E = 2 * W;
  const float* a = work + static_cast<std::ptrdiff_t>(fft.position[k % kChannelFftInner]) * E;
  const float* b =
      work + static_cast<std::ptrdiff_t>(fft.position[(kChannelFftInner - k) % kChannelFftInner]) * E;
  const V ar = LoadLanes<V>(a), ai = LoadLanes<V>(a + W);
  const V br = LoadLanes<V>(b), bi = LoadLanes<V>(b + W);
  // The even points' transform is (Z[k] + conj Z[1024 - k]) / 2, the odd
  // points' -i (Z[k] - conj Z[1024 - k]) / 2; bin k is the even plus the odd
  // turned by e^{-2 pi i k / 2048}.
  const V er = ar + br, ei = ai - bi;
  const V dr = ar - br, di = ai + bi;
  const float wr = fft.splitRe[k], wi = fft.splitIm[k];
  re = (er + di * wr + dr * wi) * 0.5f;
  im = (ei + di * wi - dr * wr) * 0.5f;
}
