#pragma once
// Steered-response-power beamformer: one block of 2,048 frames of 16
// interleaved microphone channels in, a 40 x 30 acoustic map over the camera
// picture and the block's level out.
//
// Thread safety: one thread only (the main thread); Process is not
// re-entrant, but copies are independent of each other. Inside Process, OpenCV's worker threads share the per-direction
// work.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "imaging/acoustic_map.h"
#include "imaging/frequency_band.h"
#include "imaging/map_method.h"

constexpr int kSrpBlockFrames = 2048;

// The code that sums the steered power: plain C++ that any processor runs,
// or one built for a vector extension, chosen at run time by what the
// processor has.
enum class SrpKernel { kPortable, kAvx2, kAvx512 };
bool SrpKernelSupported(SrpKernel k);
// The widest supported kernel.
SrpKernel SrpBestKernel();
const char* SrpKernelName(SrpKernel k);

class Srp {
 public:
  // A copy has scratch of its own, so that copies of one
  // set-up may Process on different threads at the same time (the offline
  // video's maps).

  bool mirror = false;  // negate the microphones' x
  bool flip = false;    // negate the microphones' y
  std::int32_t sampleRate = 48000;
  // The band that Init sums over; a caller that changes it calls Init again.
  FrequencyBand band = kFullBand;
  // The camera's focal length in picture pixels, which places the grid of
  // directions over its picture (the GbE-2's lens by default); a caller that
  // changes it calls Init or BuildSteering again.
  double focalPixels = kFocalLengthPixels;
  // Set by Init to SrpBestKernel(); a kernel the processor lacks falls back
  // to the portable one.
  SrpKernel kernel = SrpKernel::kPortable;
  std::vector<std::int32_t> bins;  // DFT bins within the band, ascending
  std::vector<float> window;       // symmetric Hann, 2,048 points
  // Steering phases of one quarter of the directions. The grid and the array
  // are both mirror-symmetric left-right and top-bottom, so the phasors of
  // the other three quarters are the same values with signs changed. For
  // quarter cell q (columns 0..19, rows 0..14, q = 20 row + column) and the
  // two microphone offsets X in {0.021, 0.063} m: cos and sin of the x phase
  // and of the y phase at every bin, laid out bin-contiguous for SIMD.
  std::vector<float> steering;
  std::vector<float> map;  // 1,200 values in [0, 1], row-major, row 0 at the top

  // How a block becomes a map (kMapMethods; srp-phat by default), and the
  // settings of the methods that average over time. Chosen at set-up like
  // the band: a caller that changes them calls Init or ResetAverage.
  const MapMethod* method = &kMapMethods[0];
  double averageSeconds = kDefaultAverageSeconds;  // time constant of the exponential average
  int exponent = kDefaultExponent;                 // functional beamforming's nu
  int hopFrames = 1024;                            // frames from one Process call to the next
  // The functional method renews each bin's root every map (1, exact), or,
  // where maps must come fast (live), a share of the bins in turn: every
  // bin at least every rootRenewal maps, and never less often than four
  // times within the average's time constant.
  int rootRenewal = 1;
  // What the averaging methods carry from block to block.
  MapAverage average;
  // The analysis window: 0 (the default) for the symmetric Hann over the
  // whole block; or a window of this many frames (256 .. 2,048) at the
  // block's end, flat with cosine tapers at both ends (an eighth of it, at
  // most 64 frames), so that a map is that of the block's newest frames and
  // a sound shows from the moment it arrives (the replay's map per camera
  // frame). Chosen at set-up: Init builds it.
  int windowFrames = 0;

  // Sets the sample rate, rebuilds bins, window and steering for `band`,
  // zeroes the map and logs the "srp:" line. May be called again at any
  // time; it costs a few milliseconds, so the live loop can change the band
  // between two turns.
  void Init(std::int32_t rate);
  // Recomputes the steering from mirror, flip, sampleRate and bins and
  // starts the time average afresh. Callers that change mirror or flip call
  // it and then zero the map.
  void BuildSteering();
  // Requires: Init. block holds 2,048 frames of 16 interleaved floats (only
  // read). Makes the block's map by the method (an averaging method first
  // adds the block to its average), blends it peak-normalised into `map`
  // with `smoothing` as the weight of the old one and returns the block's
  // level in dBFS.
  double Process(const float* block, double smoothing);
  // A 30 x 40 CV_32FC1 copy of the map.
  cv::Mat CopyMap() const;
  // The level in dBFS of the map's peak direction: the diagonal-free
  // conventional beam's power there, scaled so that a plane wave reads what
  // one microphone hears of it (the steady method's map value), from the
  // last Process call's block, or from the average where the method keeps
  // one. -240 for silence.
  double PeakLevel();
  // Forgets the time average: the next block starts it afresh.
  void ResetAverage();
  // The method's name and, for the averaging methods, their settings, as the
  // logs and captions name them ("steady 0.35 s", "functional 0.35 s nu 16").
  std::string MethodText() const;

  // The stages that the map methods are made of (map_method.cpp, steady_map.cpp,
  // functional_map.cpp); not for other callers.
  //
  // Transforms the block's 16 channels and keeps the band's bins of each:
  // reduced to their phase when phaseOnly, else scaled so that the squared
  // magnitudes summed over the band give the channel's mean square in it.
  // Returns the block's level in dBFS.
  double Transform(const float* block, bool phaseOnly);
  // The band's spectra of the last Transform: channel k's bin position j at
  // Spectra()[k * PaddedBins() + j] (real part) and
  // Spectra()[(16 + k) * PaddedBins() + j] (imaginary part).
  const float* Spectra() const { return unit_.data(); }
  // Per direction, the sum over the band of the squared magnitude of the
  // steered sum of the last Transform's spectra, into power (1,200 floats).
  void SteeredPower(float* power);
  // Blends power, peak-normalised, into the map with `smoothing` as the
  // weight of the old map.
  void BlendPower(const float* power, double smoothing);
  // Sets the value that PeakLevel returns until the next Process call.
  void SetPeakLevel(double dbfs) {
    peakLevel_ = dbfs;
    peakLevelKnown_ = true;
  }
  // The scratch power array of 1,200 floats.
  float* PowerScratch() { return power_.data(); }

  // Bins rounded up to the SIMD width; the padding bins hold zeros.
  int PaddedBins() const { return paddedBins_; }

 private:
  int paddedBins_ = 0;
  // channelOf_[g][s]: the channel at offset group g (x offset index g & 1,
  // y offset index g >> 1) with sign pattern s (bit 0: x negative, bit 1: y
  // negative), given mirror and flip.
  int channelOf_[4][4] = {};
  // Scratch of Process, allocated by Init.
  std::vector<float> work_;      // the two halves' transforms
  std::vector<float> unit_;      // 16 channels' phases, re then im, per bin
  std::vector<float> combined_;  // 4 groups x 4 sign combinations x re/im, per bin
  std::vector<float> power_;     // 1,200
  // The magnitudes that the phase transform divided by, laid out like the
  // spectra's real parts, for PeakLevel.
  std::vector<float> magnitude_;
  bool lastPhaseOnly_ = true;
  double peakLevel_ = -240.0;
  bool peakLevelKnown_ = false;
  double spectrumScale_ = 1.0;  // what Transform multiplies the kept bins by when not phaseOnly
};
