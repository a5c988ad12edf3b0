/*
 * Picks the DFT bins of the band, turns each channel into phase-only spectra, then steers and sums
 * those spectra for each map cell and scales the map by its peak. Each stage is a direct sum fed
 * by the one before. No state outlives a call.
 */
#include "support/srp_reference.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "imaging/array_geometry.h"

std::vector<double> ReferenceSrpMap(const float* block, int sampleRate, bool mirror, bool flip) {
  const int frames = 2048;
  const double pi = 3.14159265358979323846;
  std::vector<int> bins;
  // Bin 1024 is the Nyquist bin. At 48,000 Hz bins lie 23.4375 Hz apart, so 35 (820.3 Hz) to 426
  // (9,984.4 Hz) stay.
  for (int b = 0; b <= 1024; ++b) {
    const double f = static_cast<double>(sampleRate) * b / frames;
    if (f >= 800.0 && f <= 10000.0) bins.push_back(b);
  }
  const std::size_t n = bins.size();

  // e^{-2 pi i m / frames}; the DFT's factor for bin b and sample t is entry
  // (b t) mod frames, exactly as the direct sum would compute it.
  std::vector<std::complex<double>> twiddle(frames);
  for (int m = 0; m < frames; ++m) {
    const double a = -2.0 * pi * m / frames;
    twiddle[m] = std::complex<double>(std::cos(a), std::sin(a));
  }

  // Phase-transformed spectra, by the direct DFT sum.
  std::vector<std::complex<double>> spectra(n * kSrpChannels);
  for (int k = 0; k < kSrpChannels; ++k) {
    double mean = 0.0;
    for (int t = 0; t < frames; ++t) mean += block[kSrpChannels * t + k];
    mean /= frames;
    std::vector<double> row(frames);
    for (int t = 0; t < frames; ++t) {
      // Dividing by frames - 1 brings the Hann window to zero at both ends.
      const double w = 0.5 - 0.5 * std::cos(2.0 * pi * t / (frames - 1));
      row[t] = (block[kSrpChannels * t + k] - mean) * w;
    }
    for (std::size_t j = 0; j < n; ++j) {
      std::complex<double> z = 0.0;
      for (int t = 0; t < frames; ++t) {
        z += row[t] * twiddle[(static_cast<long>(bins[j]) * t) % frames];
      }
      const double m = std::abs(z);
      // Only the phase is kept, so loud and quiet channels weigh the same; a near-silent bin
      // becomes 0 instead of dividing by zero.
      spectra[j * kSrpChannels + k] = m > 1e-12 ? z / m : 0.0;
    }
  }

  std::vector<double> power(kMapCells, 0.0);
  const double sx = mirror ? -1.0 : 1.0;
  const double sy = flip ? -1.0 : 1.0;
  for (int r = 0; r < kMapRows; ++r) {
    for (int c = 0; c < kMapColumns; ++c) {
      const Direction u = CellDirection(c, r);
      double p = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        std::complex<double> s = 0.0;
        for (int k = 0; k < kSrpChannels; ++k) {
          // Mirror and flip negate the direction, not the cell index, so the result stays at cell
          // (c, r).
          const double g = -(u.y * sy * kMicPositions[k].y + u.x * sx * kMicPositions[k].x) / 343.0 * 2.0 * pi;
          const double phi = bins[j] * g * sampleRate / frames;
          s += std::polar(1.0, phi) * spectra[j * kSrpChannels + k];
        }
        // Channels add as complex values before squaring, bins as powers after it.
        p += std::norm(s);
      }
      power[kMapColumns * r + c] = p;
    }
  }
  const double pmax = *std::max_element(power.begin(), power.end());
  // The small term turns a silent block into zeros, not 0/0.
  for (double& p : power) p /= pmax + 1e-12;
  return power;
}
