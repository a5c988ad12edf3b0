#include "imaging/steady_map.h"

#include <algorithm>
#include <cmath>

#include "imaging/srp.h"

double ProcessSteadyMap(Srp& srp, const float* block, double smoothing) {
  const double level = srp.Transform(block, false);
  float* power = srp.PowerScratch();
  srp.SteeredPower(power);

  // The diagonal: every microphone's power summed over the band. The
  // steered sum holds it once per microphone with a unit phasor, whatever
  // the direction.
  const int np = srp.PaddedBins();
  const int n = static_cast<int>(srp.bins.size());
  const float* spectra = srp.Spectra();
  double diagonal = 0.0;
  for (int k = 0; k < kSrpChannels; ++k) {
    const float* re = spectra + k * np;
    const float* im = spectra + (kSrpChannels + k) * np;
    for (int j = 0; j < n; ++j) diagonal += static_cast<double>(re[j]) * re[j] + static_cast<double>(im[j]) * im[j];
  }

  MapAverage& avg = srp.average;
  if (avg.power.size() != static_cast<std::size_t>(kMapCells)) {
    avg.power.assign(kMapCells, 0.0);
    avg.weight = 0.0;
  }
  const double decay = avg.weight > 0.0 ? AverageDecay(srp) : 0.0;
  avg.weight = avg.weight * decay + 1.0;
  // Steered sums have 16 x 16 terms of which 16 are the diagonal; a plane
  // wave's 240 others each add its power at one microphone.
  const double perPair = 1.0 / (kSrpChannels * (kSrpChannels - 1));
  double peak = 0.0;
  for (int i = 0; i < kMapCells; ++i) {
    avg.power[i] = avg.power[i] * decay + (power[i] - diagonal) * perPair;
    peak = std::max(peak, avg.power[i]);
  }
  // Between sources the diagonal-free beam can dip below zero: no level.
  for (int i = 0; i < kMapCells; ++i) {
    power[i] = peak > 0.0 ? static_cast<float>(std::max(avg.power[i], 0.0) / peak) : 0.0f;
  }
  srp.BlendPower(power, smoothing);
  srp.SetPeakLevel(10.0 * std::log10(peak / avg.weight + 1e-24));
  return level;
}
