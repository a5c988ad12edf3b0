// Sound files of other rates in simulated recordings: tones keep their
// frequency, amplitude and phase through the rate change, and what the new
// rate cannot hold is taken out rather than folded down.
#include "sim/resample_sound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(ResampleSoundTest, TonesThroughRateChanges) {
  struct Case {
    int from;
    int to;
    double hz;
    double gain;  // expected: 1 passed, 0 removed
  };
  const Case cases[] = {
      {44100, 48000, 1000.0, 1.0}, {44100, 48000, 15000.0, 1.0}, {22050, 48000, 3000.0, 1.0},
      {96000, 48000, 5000.0, 1.0}, {96000, 48000, 20000.0, 1.0}, {96000, 48000, 30000.0, 0.0},
      {48000, 16000, 2000.0, 1.0}, {48000, 16000, 11000.0, 0.0}, {48000, 48000, 7000.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to << " Hz, " << c.hz << " Hz tone");
    const int inSize = c.from / 2;  // half a second
    std::vector<float> in(static_cast<std::size_t>(inSize));
    for (int i = 0; i < inSize; ++i)
      in[static_cast<std::size_t>(i)] =
          static_cast<float>(0.5 * std::sin(2.0 * kPi * c.hz * i / c.from + 0.3));
    const std::vector<float> out = ResampleSound(in, c.from, c.to);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(static_cast<long long>(inSize) * c.to / c.from));
    // Away from the ends, where the sound starts and stops abruptly.
    double error = 0.0;
    double power = 0.0;
    const std::size_t margin = out.size() / 10;
    for (std::size_t m = margin; m + margin < out.size(); ++m) {
      const double expected = c.gain * 0.5 * std::sin(2.0 * kPi * c.hz * static_cast<double>(m) / c.to + 0.3);
      error += (out[m] - expected) * (out[m] - expected);
      power += 0.125;
    }
    EXPECT_LT(std::sqrt(error / power), 1e-3);
  }
}

}  // namespace
