#include "imaging/channel_fft.h"

#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

ChannelFft MakeChannelFft() {
  ChannelFft fft;
  for (int length = kChannelFftInner; length > 4; length /= 4) {
    for (int j = 0; j < length / 4; ++j) {
      for (int m = 1; m <= 3; ++m) {
        const double phase = -2.0 * kPi * m * j / length;
        fft.stageFactors.push_back(static_cast<float>(std::cos(phase)));
        fft.stageFactors.push_back(static_cast<float>(std::sin(phase)));
      }
    }
  }
  for (int k = 0; k <= kChannelFftInner; ++k) {
    const double phase = -2.0 * kPi * k / kChannelFftPoints;
    fft.splitRe.push_back(static_cast<float>(std::cos(phase)));
    // The Nyquist bin is real: its factor -1 exactly, not -1 - 1.2e-16 i.
    fft.splitIm.push_back(k == kChannelFftInner ? 0.0f : static_cast<float>(std::sin(phase)));
  }
  // Each stage sends output m of a butterfly to the m-th quarter of its
  // span, so the first stage's m ends up as the most significant base-4
  // digit of the position while it is the least significant digit of k.
  fft.position.resize(kChannelFftInner);
  for (int k = 0; k < kChannelFftInner; ++k) {
    int reversed = 0;
    for (int rest = k, span = kChannelFftInner; span > 1; span /= 4, rest /= 4) {
      reversed = reversed * 4 + rest % 4;
    }
    fft.position[k] = reversed;
  }
  return fft;
}

}  // namespace

const ChannelFft& SharedChannelFft() {
  static const ChannelFft fft = MakeChannelFft();
  return fft;
}
