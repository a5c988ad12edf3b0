#include "sim/resample_sound.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

constexpr double kPi = 3.14159265358979323846;
// Zero crossings of the sinc on each side: with the Blackman window, flat
// within 0.01 dB to about 0.9 of the cut-off and 74 dB down beyond it.
constexpr double kZeroCrossings = 32.0;
constexpr double kPassShare = 0.95;

}  // namespace

std::vector<float> ResampleSound(const std::vector<float>& samples, int fromRate, int toRate) {
  if (fromRate == toRate) return samples;
  const std::int64_t size = static_cast<std::int64_t>(samples.size());
  const std::int64_t outSize = size * toRate / fromRate;
  // In cycles per input sample; the kernel is widened in the input's
  // samples when going down, so that it cuts below the new half rate.
  const double cutoff = 0.5 * kPassShare * std::min(1.0, static_cast<double>(toRate) / fromRate);
  const double halfWidth = kZeroCrossings / (2.0 * cutoff);
  std::vector<float> out(static_cast<std::size_t>(outSize));
  for (std::int64_t m = 0; m < outSize; ++m) {
    const double t = static_cast<double>(m) * fromRate / toRate;
    const std::int64_t first = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(t - halfWidth)));
    const std::int64_t last =
        std::min<std::int64_t>(size - 1, static_cast<std::int64_t>(std::floor(t + halfWidth)));
    double sum = 0.0;
    for (std::int64_t n = first; n <= last; ++n) {
      const double x = t - static_cast<double>(n);
      const double a = 2.0 * cutoff * x;
      const double sinc = a == 0.0 ? 1.0 : std::sin(kPi * a) / (kPi * a);
      const double w = x / halfWidth;
      const double window = 0.42 + 0.5 * std::cos(kPi * w) + 0.08 * std::cos(2.0 * kPi * w);
      sum += samples[static_cast<std::size_t>(n)] * 2.0 * cutoff * sinc * window;
    }
    out[static_cast<std::size_t>(m)] = static_cast<float>(sum);
  }
  return out;
}
