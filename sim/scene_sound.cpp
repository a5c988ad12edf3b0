#include "sim/scene_sound.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "imaging/array_geometry.h"
#include "sim/fft.h"
#include "sim/scene.h"
#include "sim/tone_source.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kChannels = kSrpChannels;

// The knock: the tap of the hammer (a short pulse, the loudest moment), a
// broadband click and the ringing of the box's modes.
constexpr double kKnockLength = 0.100;     // s; silent afterwards
constexpr double kTapLength = 0.2e-3;      // s, one raised-cosine pulse
constexpr double kTapAmplitude = 6.0;
constexpr double kKnockOnset = 0.25e-3;    // s, raised-cosine rise
constexpr double kClickDecay = 1.2e-3;     // s
constexpr double kClickLength = 0.012;     // s
constexpr double kTailStart = 0.070;       // s, fade to 0 at kKnockLength
struct Mode {
  double frequency;  // Hz
  double decay;      // s
  double amplitude;
};
constexpr Mode kModes[] = {
    {1180.0, 0.022, 0.9}, {1730.0, 0.018, 0.8}, {2410.0, 0.016, 0.7}, {3150.0, 0.012, 0.6},
    {3960.0, 0.010, 0.55}, {4820.0, 0.008, 0.5}, {5770.0, 0.007, 0.45}, {6810.0, 0.006, 0.4},
    {7900.0, 0.005, 0.35}, {9100.0, 0.004, 0.3},
};
// Samples before the earliest arrival kept in the stored knock.
constexpr int kKnockLead = 32;

// The fan: one period of 2^16 samples (1.37 s at 48 kHz), a broadband rush
// and the hum of its motor.
constexpr int kFanLength = 1 << 16;
constexpr double kRushLow = 150.0;    // Hz, rises over an octave from here
constexpr double kRushHigh = 12000.0;  // Hz, falls to nothing at 16 kHz
constexpr double kHumFrequency = 100.0;
constexpr int kHumHarmonics = 30;
constexpr std::uint32_t kFanSeed = 20240;
constexpr std::uint32_t kClickSeed = 501;
constexpr std::uint64_t kNoiseSeed = 0x7A5C0FFEEull;

const ToneSource& ClickTones() {
  static const ToneSource tones = MakeToneSource(kClickSeed, 96, 1000.0, 15000.0, 1.0);
  return tones;
}

double RaisedCosineRise(double x) {  // 0 at x <= 0, 1 at x >= 1
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  return 0.5 - 0.5 * std::cos(kPi * x);
}

// The fan's spectrum magnitude at frequency f (before scaling).
double RushMagnitude(double f) {
  if (f <= kRushLow) return 0.0;
  const double rise = RaisedCosineRise((f - kRushLow) / kRushLow);
  const double fall = 1.0 - RaisedCosineRise((f - kRushHigh) / 4000.0);
  return rise * fall / std::sqrt(f / 1000.0);
}

std::uint64_t Mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

double KnockSignal(double t) {
  if (t <= 0.0 || t >= kKnockLength) return 0.0;
  double v = 0.0;
  if (t < kTapLength) v += kTapAmplitude * (0.5 - 0.5 * std::cos(2.0 * kPi * t / kTapLength));
  if (t < kClickLength) {
    v += ToneSourceValue(ClickTones(), t) * std::exp(-t / kClickDecay) *
         (0.5 + 0.5 * std::cos(kPi * t / kClickLength));
  }
  for (const Mode& m : kModes) {
    v += m.amplitude * std::exp(-t / m.decay) * std::sin(2.0 * kPi * m.frequency * t);
  }
  const double tail = t > kTailStart ? 1.0 - RaisedCosineRise((t - kTailStart) / (kKnockLength - kTailStart)) : 1.0;
  return RaisedCosineRise(t / kKnockOnset) * tail * v;
}

SceneSound MakeSceneSound(const SceneTruth& layout) {
  SceneSound s;
  const double rate = kSceneSampleRate;
  s.sampleRate = kSceneSampleRate;
  s.firstKnockSample = std::llround(layout.firstKnock * rate);
  s.knockPeriodSamples = std::llround(layout.knockPeriod * rate);

  // The knock, heard by each microphone at its own exact delay. The knock at
  // the box falls on a sample (its time is a whole number of samples), so
  // one stored knock serves every repetition.
  double knockDelay[kChannels];
  double earliest = 1e9;
  for (int k = 0; k < kChannels; ++k) {
    knockDelay[k] = layout.knock.distance / kSpeedOfSound + MicDelaySeconds(layout.knock.direction, k);
    earliest = std::min(earliest, knockDelay[k]);
  }
  s.knockOffset = static_cast<std::int64_t>(std::floor(earliest * rate)) - kKnockLead;
  s.knockLength = static_cast<int>(std::ceil(kKnockLength * rate)) + 2 * kKnockLead;
  s.knock.assign(static_cast<std::size_t>(s.knockLength) * kChannels, 0.0f);
  std::vector<double> raw(s.knock.size());
  double peak = 0.0;
  for (int i = 0; i < s.knockLength; ++i) {
    const double t = static_cast<double>(s.knockOffset + i) / rate;
    for (int k = 0; k < kChannels; ++k) {
      const double v = KnockSignal(t - knockDelay[k]);
      raw[static_cast<std::size_t>(i) * kChannels + k] = v;
      peak = std::max(peak, std::fabs(v));
    }
  }
  s.knockScale = peak > 0.0 ? std::pow(10.0, layout.knockPeakLevel / 20.0) / peak : 0.0;
  for (std::size_t i = 0; i < raw.size(); ++i) s.knock[i] = static_cast<float>(raw[i] * s.knockScale);

  // The fan: a random-phase spectrum, shifted per microphone by its delay,
  // transformed back into one period of a real signal.
  s.fanLength = kFanLength;
  const int half = kFanLength / 2;
  std::vector<std::complex<double>> spectrum(half, 0.0);
  NoiseGenerator phases = MakeNoiseGenerator(kFanSeed);
  for (int b = 1; b < half; ++b) {
    const double f = b * rate / kFanLength;
    spectrum[b] = std::polar(RushMagnitude(f), 2.0 * kPi * NextUniform(phases));
  }
  for (int h = 1; h <= kHumHarmonics; ++h) {
    const int b = static_cast<int>(std::lround(h * kHumFrequency * kFanLength / rate));
    const double f = b * rate / kFanLength;
    spectrum[b] += std::polar(12.0 / std::sqrt(f / 1000.0) / std::sqrt(static_cast<double>(h)),
                              2.0 * kPi * NextUniform(phases));
  }
  s.fan.assign(static_cast<std::size_t>(kFanLength) * kChannels, 0.0f);
  std::vector<double> channel(static_cast<std::size_t>(kFanLength) * kChannels);
  std::vector<std::complex<double>> work(kFanLength);
  double sumSquares = 0.0;
  for (int k = 0; k < kChannels; ++k) {
    const double delay = layout.fan.distance / kSpeedOfSound + MicDelaySeconds(layout.fan.direction, k);
    std::fill(work.begin(), work.end(), std::complex<double>(0.0, 0.0));
    for (int b = 1; b < half; ++b) {
      const double f = b * rate / kFanLength;
      const std::complex<double> x = spectrum[b] * std::polar(1.0, -2.0 * kPi * f * delay);
      work[b] = x;
      work[kFanLength - b] = std::conj(x);
    }
    Fft(work, +1);
    for (int i = 0; i < kFanLength; ++i) {
      const double v = work[i].real();
      channel[static_cast<std::size_t>(i) * kChannels + k] = v;
      sumSquares += v * v;
    }
  }
  const double meanSquare = sumSquares / static_cast<double>(channel.size());
  const double fanScale =
      meanSquare > 0.0 ? std::sqrt(std::pow(10.0, layout.fanLevel / 10.0) / meanSquare) : 0.0;
  for (std::size_t i = 0; i < channel.size(); ++i) s.fan[i] = static_cast<float>(channel[i] * fanScale);

  s.noiseRms = std::pow(10.0, layout.noiseLevel / 20.0);
  s.noiseSeed = kNoiseSeed;
  return s;
}

void SynthesizeSceneAudio(const SceneSound& s, std::int64_t first, int frames, float* out) {
  // Noise: two uniform numbers from one hash of (sample, microphone) give a
  // triangular distribution of variance 1/6.
  const double noiseScale = s.noiseRms * std::sqrt(6.0) / 4294967296.0;
  const std::int64_t fanMask = s.fanLength - 1;
  for (int i = 0; i < frames; ++i) {
    const std::int64_t m = first + i;
    const float* fan = s.fan.data() + static_cast<std::size_t>(m & fanMask) * kChannels;
    float* o = out + static_cast<std::size_t>(i) * kChannels;
    const std::uint64_t base = s.noiseSeed + static_cast<std::uint64_t>(m) * kChannels;
    for (int k = 0; k < kChannels; ++k) {
      const std::uint64_t h = Mix((base + k) * 0x9E3779B97F4A7C15ull);
      const double u = static_cast<double>(h & 0xFFFFFFFFu) + static_cast<double>(h >> 32) - 4294967295.0;
      o[k] = fan[k] + static_cast<float>(u * noiseScale);
    }
  }

  // The knocks whose stored sound overlaps [first, first + frames).
  if (s.knockPeriodSamples <= 0 || s.knockLength <= 0) return;
  const std::int64_t end = first + frames;
  const std::int64_t start0 = s.firstKnockSample + s.knockOffset;  // knock 0's first stored frame
  // Knock j covers [start0 + j P, start0 + j P + length).
  std::int64_t j = 0;
  if (first - (start0 + s.knockLength) >= 0) {
    j = (first - (start0 + s.knockLength)) / s.knockPeriodSamples + 1;
  }
  for (;; ++j) {
    const std::int64_t begin = start0 + j * s.knockPeriodSamples;
    if (begin >= end) break;
    const std::int64_t from = std::max(begin, first);
    const std::int64_t to = std::min(begin + s.knockLength, end);
    for (std::int64_t m = from; m < to; ++m) {
      const float* k = s.knock.data() + static_cast<std::size_t>(m - begin) * kChannels;
      float* o = out + static_cast<std::size_t>(m - first) * kChannels;
      for (int c = 0; c < kChannels; ++c) o[c] += k[c];
    }
  }
}
