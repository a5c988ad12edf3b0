#pragma once
// A broadband sound made of many sinusoids with fixed random frequencies and
// phases. Being a closed formula, it can be evaluated at any time, so every
// microphone gets its exact fractional delay without interpolation error.

#include <cstdint>
#include <vector>

struct ToneSource {
  std::vector<double> frequency;  // Hz
  std::vector<double> phase;      // radians
  double amplitude = 0.0;         // per sinusoid, so that the sum has rms `rms`
};

// count sinusoids spread over [lowHz, highHz], deterministic for a seed; the
// sum's root mean square is rms.
ToneSource MakeToneSource(std::uint32_t seed, int count, double lowHz, double highHz, double rms);

// The source's value at time t seconds.
double ToneSourceValue(const ToneSource& source, double t);

// Deterministic standard normal numbers (the same on every platform and
// standard library).
struct NoiseGenerator {
  std::uint64_t state;
  bool hasSpare = false;
  double spare = 0.0;
};
NoiseGenerator MakeNoiseGenerator(std::uint64_t seed);
double NextGaussian(NoiseGenerator& g);
double NextUniform(NoiseGenerator& g);  // [0, 1)
