/*
 * Synthesises one enveloped sound burst as each microphone would receive it, with noise added, and
 * writes samples to a file. The source is evaluated at each channel's own delayed time, so arrival
 * differences are not rounded to whole samples.
 */
#include "sim/burst_recording.h"

#include <cmath>
#include <cstdio>

#include "sim/tone_source.h"

std::vector<float> MakeBurstRecording(const BurstRecordingSpec& spec) {
  const std::size_t frames = static_cast<std::size_t>(spec.seconds * spec.sampleRate);
  std::vector<float> out(frames * kSrpChannels);
  const ToneSource source = MakeToneSource(spec.seed, 96, 300.0, 12000.0, spec.burstRms);
  NoiseGenerator noise = MakeNoiseGenerator(spec.seed + 1000);
  const double pi = 3.14159265358979323846;
  double delays[kSrpChannels];
  for (int k = 0; k < kSrpChannels; ++k) delays[k] = MicDelaySeconds(spec.direction, k);

  for (std::size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / spec.sampleRate;
    for (int k = 0; k < kSrpChannels; ++k) {
      const double tl = t - delays[k] - spec.burstAt;  // time within the burst
      double v = 0.0;
      if (tl >= 0.0 && tl < spec.burstLength) {
        const double envelope = 0.5 - 0.5 * std::cos(2.0 * pi * tl / spec.burstLength);
        v = envelope * ToneSourceValue(source, tl);
      }
      // Noise is drawn for every sample, inside the burst or not, so moving the burst leaves the
      // noise sequence unchanged.
      v += spec.noiseRms * NextGaussian(noise);
      out[n * kSrpChannels + k] = static_cast<float>(v);
    }
  }
  return out;
}

bool WriteRawRecording(const std::string& path, const std::vector<float>& samples) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const std::size_t n = std::fwrite(samples.data(), sizeof(float), samples.size(), f);
  // Closing flushes buffered samples and can fail on its own, so its result counts too.
  const bool closed = std::fclose(f) == 0;
  return n == samples.size() && closed;
}
