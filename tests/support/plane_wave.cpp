/*
 * Samples one tone source at a shifted time for each microphone, so the interleaved channels
 * differ only in delay.
 */
#include "support/plane_wave.h"

#include "sim/tone_source.h"

std::vector<float> PlaneWaveBlock(const Direction& u, int sampleRate, unsigned seed, double rms) {
  const int frames = 2048;
  // Nine tenths of half the sample rate, capped below at 12000: 16000 gives 7200, 48000 gives
  // 21600 and so 12000.
  const double top = sampleRate / 2.0 * 0.9;
  const ToneSource source = MakeToneSource(seed, 128, 300.0, top < 12000.0 ? top : 12000.0, rms);
  std::vector<float> block(static_cast<std::size_t>(frames) * kSrpChannels);
  for (int k = 0; k < kSrpChannels; ++k) {
    const double delay = MicDelaySeconds(u, k);
    for (int n = 0; n < frames; ++n) {
      block[static_cast<std::size_t>(n) * kSrpChannels + k] =
          static_cast<float>(ToneSourceValue(source, static_cast<double>(n) / sampleRate - delay));
    }
  }
  return block;
}
