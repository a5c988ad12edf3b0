#include "sim/scene_recording.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>

#include "sim/fft.h"
#include "sim/resample_sound.h"
#include "sim/tone_source.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kChannels = kSrpChannels;

constexpr double kBandLow = 800.0;     // Hz
constexpr double kBandHigh = 10000.0;  // Hz
constexpr double kToneFrequency = 3000.0;
constexpr double kHumFundamental = 1200.0;
// The fundamental's amplitude, then the 2nd to 5th harmonic's: each about
// 4 dB below the one before, as a transformer's or motor's hum.
constexpr double kHumLevels[] = {1.0, 0.6, 0.4, 0.25, 0.15};

// The delays act on one long transform, which delays circularly: the
// source's signal is made for kGuard samples more than the longest path
// reaches back (and ahead) from the recording, and faded in and out over
// the outer kFade of them, so that nothing wraps from one end to the other
// and the fades themselves stay outside what the microphones record.
constexpr std::int64_t kGuard = 2048;
constexpr std::int64_t kFade = 1024;
// Paths longer than this (34 m) are refused: the broadband noise repeats
// after the recording's length plus twice this.
constexpr double kMaxPathSeconds = 0.1;
// 2^23 samples of transform: about 170 s at 48 kHz, 128 MB of work space.
constexpr std::int64_t kMaxSpan = std::int64_t{1} << 23;

struct Path {
  double delay;  // s after the source sounds
  double gain;   // amplitude
};

// The paths from a source to microphone k: the direct one and, for a point
// source over a floor, its mirror image's. Returns how many.
int SourcePaths(const SceneRecordingSpec& spec, const RecordedSource& s, int k, Path paths[2]) {
  if (!s.isPoint) {
    paths[0] = Path{MicDelaySeconds(s.direction, k), 1.0};
    return 1;
  }
  const ScenePoint& p = s.position;
  const double mx = kMicPositions[k].x;
  const double my = kMicPositions[k].y;
  const double centre = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
  const double direct = std::sqrt((p.x - mx) * (p.x - mx) + (p.y - my) * (p.y - my) + p.z * p.z);
  // Gains relative to the array's centre, where the direct sound has the
  // source's level.
  paths[0] = Path{direct / kSpeedOfSound, centre / direct};
  if (!spec.floorReflection) return 1;
  const double imageY = 2.0 * spec.floorBelow - p.y;
  const double mirrored = std::sqrt((p.x - mx) * (p.x - mx) + (imageY - my) * (imageY - my) + p.z * p.z);
  paths[1] = Path{mirrored / kSpeedOfSound, spec.reflectionFactor * centre / mirrored};
  return 2;
}

// The shared generator's seeds n and n + 2 start two draws apart, which
// gives the same normal numbers one pair later: two sources seeded so would
// make the same noise two samples apart. The seed is scrambled first.
NoiseGenerator SeededGenerator(std::uint64_t seed) {
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return MakeNoiseGenerator(z ^ (z >> 31));
}

std::size_t NextPowerOfTwo(std::int64_t n) {
  std::size_t p = 1;
  while (static_cast<std::int64_t>(p) < n) p <<= 1;
  return p;
}

// The source's signal over the whole span, sample j sounding at the source
// at (j - lead) / rate seconds, with the level spec.sourceRms and the ends
// faded. False with the reason when it cannot be made.
bool SourceSignal(const SceneRecordingSpec& spec, const RecordedSource& s, std::int64_t lead,
                  std::int64_t frames, std::vector<double>& x, std::string& reason) {
  const std::size_t span = x.size();
  const double rate = spec.sampleRate;
  switch (s.signal) {
    case SceneSignal::kBroadband: {
      // White noise, cut to the band in the frequency domain: one period of
      // a band-limited signal, laid out by time so that a seed gives the same
      // sound wherever the source is. The period holds the recording and the
      // longest path both ways, so nothing heard repeats.
      const std::int64_t longest = static_cast<std::int64_t>(std::ceil(kMaxPathSeconds * rate));
      const std::size_t period = NextPowerOfTwo(frames + 2 * (kGuard + longest));
      NoiseGenerator g = SeededGenerator(s.seed);
      std::vector<std::complex<double>> work(period);
      for (auto& v : work) v = NextGaussian(g);
      Fft(work, -1);
      for (std::size_t b = 0; b <= period / 2; ++b) {
        const double f = static_cast<double>(b) * rate / static_cast<double>(period);
        if (f < kBandLow || f > kBandHigh) {
          work[b] = 0.0;
          if (b > 0) work[period - b] = 0.0;
        }
      }
      Fft(work, +1);
      double sum = 0.0;
      for (std::int64_t n = 0; n < frames; ++n)
        sum += work[static_cast<std::size_t>(n)].real() * work[static_cast<std::size_t>(n)].real();
      const double scale = spec.sourceRms / std::sqrt(sum / static_cast<double>(frames));
      const std::int64_t p = static_cast<std::int64_t>(period);
      for (std::size_t j = 0; j < span; ++j) {
        const std::int64_t n = ((static_cast<std::int64_t>(j) - lead) % p + p) % p;
        x[j] = scale * work[static_cast<std::size_t>(n)].real();
      }
      break;
    }
    case SceneSignal::kTone: {
      const double a = spec.sourceRms * std::sqrt(2.0);
      for (std::size_t j = 0; j < span; ++j) {
        const double t = (static_cast<double>(j) - static_cast<double>(lead)) / rate;
        x[j] = a * std::sin(2.0 * kPi * kToneFrequency * t);
      }
      break;
    }
    case SceneSignal::kHum: {
      NoiseGenerator g = SeededGenerator(s.seed);
      double power = 0.0;
      double phase[5];
      for (int h = 0; h < 5; ++h) {
        power += 0.5 * kHumLevels[h] * kHumLevels[h];
        phase[h] = 2.0 * kPi * NextUniform(g);
      }
      const double scale = spec.sourceRms / std::sqrt(power);
      for (std::size_t j = 0; j < span; ++j) {
        const double t = (static_cast<double>(j) - static_cast<double>(lead)) / rate;
        double v = 0.0;
        for (int h = 0; h < 5; ++h) {
          v += kHumLevels[h] * std::sin(2.0 * kPi * (h + 1) * kHumFundamental * t + phase[h]);
        }
        x[j] = scale * v;
      }
      break;
    }
    case SceneSignal::kSamples: {
      if (s.samplesRate <= 0 || s.samples.empty()) {
        reason = "the sound has no samples";
        return false;
      }
      const std::vector<float> sound = ResampleSound(s.samples, s.samplesRate, spec.sampleRate);
      double sum = 0.0;
      for (float v : sound) sum += static_cast<double>(v) * v;
      const std::int64_t length = static_cast<std::int64_t>(sound.size());
      if (length == 0 || sum <= 0.0) {
        reason = "the sound is silent";
        return false;
      }
      const double scale = spec.sourceRms / std::sqrt(sum / static_cast<double>(length));
      for (std::size_t j = 0; j < span; ++j) {
        std::int64_t i = static_cast<std::int64_t>(j) - lead;
        if (s.loop) {
          i %= length;
          if (i < 0) i += length;
        }
        x[j] = i >= 0 && i < length ? scale * sound[static_cast<std::size_t>(i)] : 0.0;
      }
      break;
    }
  }
  for (std::int64_t j = 0; j < kFade; ++j) {
    const double w = 0.5 - 0.5 * std::cos(kPi * (static_cast<double>(j) + 0.5) / kFade);
    x[static_cast<std::size_t>(j)] *= w;
    x[span - 1 - static_cast<std::size_t>(j)] *= w;
  }
  return true;
}

// Adds the source, heard over each microphone's paths, to out (frames x 16
// interleaved).
void AddSource(const SceneRecordingSpec& spec, const RecordedSource& s, const std::vector<double>& x,
               std::int64_t lead, std::int64_t frames, std::vector<double>& out) {
  const std::size_t span = x.size();
  const std::size_t half = span / 2;
  std::vector<std::complex<double>> spectrum(x.begin(), x.end());
  Fft(spectrum, -1);
  std::vector<std::complex<double>> work(span);
  // The recording is real, so two microphones share one inverse transform:
  // one's spectrum as the real part, the other's as the imaginary part.
  for (int k = 0; k < kChannels; k += 2) {
    Path pa[2];
    Path pb[2];
    const int na = SourcePaths(spec, s, k, pa);
    const int nb = SourcePaths(spec, s, k + 1, pb);
    for (std::size_t b = 1; b < half; ++b) {
      const double w = 2.0 * kPi * static_cast<double>(b) * spec.sampleRate / static_cast<double>(span);
      std::complex<double> ha = 0.0;
      std::complex<double> hb = 0.0;
      for (int i = 0; i < na; ++i) ha += std::polar(pa[i].gain, -w * pa[i].delay);
      for (int i = 0; i < nb; ++i) hb += std::polar(pb[i].gain, -w * pb[i].delay);
      const std::complex<double> ya = spectrum[b] * ha;
      const std::complex<double> yb = spectrum[b] * hb;
      const std::complex<double> j(0.0, 1.0);
      work[b] = ya + j * yb;
      work[span - b] = std::conj(ya) + j * std::conj(yb);
    }
    double ga = 0.0;
    double gb = 0.0;
    for (int i = 0; i < na; ++i) ga += pa[i].gain;
    for (int i = 0; i < nb; ++i) gb += pb[i].gain;
    work[0] = std::complex<double>(spectrum[0].real() * ga, spectrum[0].real() * gb);
    // A real signal's half-rate component has no phase to turn; nothing of
    // the sources lies there.
    work[half] = 0.0;
    Fft(work, +1);
    const double inverse = 1.0 / static_cast<double>(span);
    for (std::int64_t n = 0; n < frames; ++n) {
      const std::complex<double>& v = work[static_cast<std::size_t>(lead + n)];
      out[static_cast<std::size_t>(n) * kChannels + k] += v.real() * inverse;
      out[static_cast<std::size_t>(n) * kChannels + k + 1] += v.imag() * inverse;
    }
  }
}

}  // namespace

bool MakeSceneRecording(const SceneRecordingSpec& spec, std::vector<float>& frames, std::string& reason) {
  frames.clear();
  if (spec.sampleRate < 8000 || spec.sampleRate > 384000) {
    reason = "the sample rate is outside 8000..384000 Hz";
    return false;
  }
  if (!(spec.seconds > 0.0) || !(spec.sourceRms > 0.0) || !std::isfinite(spec.noiseDbDown)) {
    reason = "the length, the level and the noise's distance below it must be positive numbers";
    return false;
  }
  const std::int64_t count =
      static_cast<std::int64_t>(std::min(std::round(spec.seconds * spec.sampleRate), 1e15));
  double latest = 0.0;
  double earliest = 0.0;
  for (const RecordedSource& s : spec.sources) {
    if (s.isPoint && !(s.position.z > 0.0)) {
      reason = "a point source must be in front of the array (z > 0)";
      return false;
    }
    if (s.isPoint && spec.floorReflection && !(s.position.y < spec.floorBelow)) {
      reason = "a point source must be above the floor";
      return false;
    }
    for (int k = 0; k < kChannels; ++k) {
      Path paths[2];
      const int n = SourcePaths(spec, s, k, paths);
      for (int i = 0; i < n; ++i) {
        latest = std::max(latest, paths[i].delay);
        earliest = std::min(earliest, paths[i].delay);
      }
    }
  }
  if (latest > kMaxPathSeconds) {
    reason = "a point source or its image in the floor is farther than 34 m";
    return false;
  }
  const std::int64_t lead = static_cast<std::int64_t>(std::ceil(latest * spec.sampleRate)) + kGuard;
  const std::int64_t trail = static_cast<std::int64_t>(std::ceil(-earliest * spec.sampleRate)) + kGuard;
  // Also what the broadband noise's period needs.
  const std::int64_t most =
      kMaxSpan - 2 * (kGuard + static_cast<std::int64_t>(std::ceil(kMaxPathSeconds * spec.sampleRate)));
  if (count > most) {
    char text[128];
    std::snprintf(text, sizeof text, "the recording is too long (at most %lld frames)",
                  static_cast<long long>(most));
    reason = text;
    return false;
  }
  const std::size_t span = NextPowerOfTwo(lead + count + trail);

  std::vector<double> mix(static_cast<std::size_t>(count) * kChannels, 0.0);
  std::vector<double> signal(span);
  for (const RecordedSource& s : spec.sources) {
    if (!SourceSignal(spec, s, lead, count, signal, reason)) return false;
    AddSource(spec, s, signal, lead, count, mix);
  }
  if (spec.sensorNoise) {
    // Seeded apart from every source, whose seeds are 32-bit.
    NoiseGenerator g = SeededGenerator((std::uint64_t{1} << 32) | spec.noiseSeed);
    const double rms = spec.sourceRms * std::pow(10.0, -spec.noiseDbDown / 20.0);
    for (double& v : mix) v += rms * NextGaussian(g);
  }
  frames.assign(mix.begin(), mix.end());
  return true;
}

Direction DirectionOf(const ScenePoint& p) {
  const double n = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
  return Direction{p.x / n, p.y / n, p.z / n};
}

SceneCell NearestCell(const Direction& u, double* degreesOff) {
  SceneCell best;
  double bestCos = -2.0;
  for (int row = 0; row < kMapRows; ++row) {
    for (int column = 0; column < kMapColumns; ++column) {
      const Direction c = CellDirection(column, row);
      const double cosine = c.x * u.x + c.y * u.y + c.z * u.z;
      if (cosine > bestCos) {
        bestCos = cosine;
        best = SceneCell{column, row};
      }
    }
  }
  if (degreesOff != nullptr) *degreesOff = std::acos(std::min(1.0, bestCos)) * 180.0 / kPi;
  return best;
}
