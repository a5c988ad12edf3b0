/*
 * Holds the table of map methods and the helpers that choose one and time its average.
 * Srp::Process calls the chosen record's function, and MapOfBlockAt calls Process once, or block
 * after block for an averaging method. That average lives in the Srp, so the blocks must go in
 * oldest first.
 */
#include "imaging/map_method.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imaging/functional_map.h"
#include "imaging/srp.h"
#include "imaging/steady_map.h"

namespace {

// One block's steered response power of the phase-transformed spectra.
double ProcessSrpPhat(Srp& srp, const float* block, double smoothing) {
  const double level = srp.Transform(block, true);
  // Works on the spectra that Transform has just left in srp.
  srp.SteeredPower(srp.PowerScratch());
  srp.BlendPower(srp.PowerScratch(), smoothing);
  return level;
}

}  // namespace

const MapMethod kMapMethods[kMapMethodCount] = {
    {"srp-phat", false, false, ProcessSrpPhat},
    {"steady", true, true, ProcessSteadyMap},
    {"functional", false, true, ProcessFunctionalMap},
};

const MapMethod* FindMapMethod(const std::string& name) {
  for (const MapMethod& m : kMapMethods) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

const MapMethod& NextMapMethod(const MapMethod& m) {
  // m must be an element of kMapMethods itself, as a copy makes the pointer difference
  // meaningless.
  const int i = static_cast<int>(&m - kMapMethods);
  return kMapMethods[(i + 1) % kMapMethodCount];
}

std::string MapMethodNames() {
  std::string names;
  for (const MapMethod& m : kMapMethods) {
    if (!names.empty()) names += ", ";
    names += m.name;
  }
  return names;
}

double AverageDecay(const Srp& srp) {
  return std::exp(-static_cast<double>(srp.hopFrames) / (srp.averageSeconds * srp.sampleRate));
}

long long AverageLeadFrames(const Srp& srp) {
  if (!srp.method->averages) return 0;
  // For example, 0.35 s at 48000 Hz with hops of 1024 gives 49.2, so 50 hops or 51200 frames.
  const double hops = std::min(std::ceil(3.0 * srp.averageSeconds * srp.sampleRate / srp.hopFrames),
                               std::ceil(10.0 * srp.sampleRate / srp.hopFrames));
  return static_cast<long long>(hops) * srp.hopFrames;
}

double MapOfBlockAt(Srp& srp, const float* samples, long long blockStart, long long lead) {
  if (!srp.method->averages) return srp.Process(samples + blockStart * kSrpChannels, 0.0);
  srp.ResetAverage();
  double level = 0.0;
  // Rounding down keeps every start at or after frame 0: blockStart 5000, lead 8192 and hops of
  // 1024 give starts 904 to 5000.
  for (long long back = std::min(lead, blockStart) / srp.hopFrames; back >= 0; --back) {
    level = srp.Process(samples + (blockStart - back * srp.hopFrames) * kSrpChannels, 0.0);
  }
  return level;
}
