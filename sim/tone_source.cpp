/*
 * Turns a seed into repeatable random numbers and, from them, a fixed set of tones that is summed
 * afresh for each requested time.
 */
#include "sim/tone_source.h"

#include <cmath>

namespace {
constexpr double kTwoPi = 6.283185307179586476925286766559;
}

NoiseGenerator MakeNoiseGenerator(std::uint64_t seed) {
  NoiseGenerator g;
  g.state = seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  return g;
}

double NextUniform(NoiseGenerator& g) {
  // splitmix64: small, fast and identical everywhere.
  std::uint64_t z = (g.state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The top 53 bits fit a double exactly, so the result is at most 1 - 2^-53.
  return static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);
}

double NextGaussian(NoiseGenerator& g) {
  // Box-Muller below makes two values at once; handing out the second draws nothing from the
  // state.
  if (g.hasSpare) {
    g.hasSpare = false;
    return g.spare;
  }
  double u1 = NextUniform(g);
  double u2 = NextUniform(g);
  // u1 can be exactly 0, whose logarithm is minus infinity.
  if (u1 < 1e-300) u1 = 1e-300;
  const double r = std::sqrt(-2.0 * std::log(u1));
  g.spare = r * std::sin(kTwoPi * u2);
  g.hasSpare = true;
  return r * std::cos(kTwoPi * u2);
}

ToneSource MakeToneSource(std::uint32_t seed, int count, double lowHz, double highHz, double rms) {
  ToneSource s;
  NoiseGenerator g = MakeNoiseGenerator(seed);
  for (int i = 0; i < count; ++i) {
    // Evenly spread with a random jitter, so no two tones beat slowly.
    const double f = lowHz + (highHz - lowHz) * (i + NextUniform(g)) / count;
    s.frequency.push_back(f);
    s.phase.push_back(kTwoPi * NextUniform(g));
  }
  // A sine's mean square is 1/2, so 50 tones at rms 0.1 need 0.1 * sqrt(2 / 50) = 0.02 each.
  s.amplitude = count > 0 ? rms * std::sqrt(2.0 / count) : 0.0;
  return s;
}

double ToneSourceValue(const ToneSource& source, double t) {
  double v = 0.0;
  for (std::size_t i = 0; i < source.frequency.size(); ++i) {
    v += std::sin(kTwoPi * source.frequency[i] * t + source.phase[i]);
  }
  return v * source.amplitude;
}
