#include "imaging/map_method.h"

#include <cmath>
#include <cstring>

#include "imaging/functional_map.h"
#include "imaging/srp.h"
#include "imaging/steady_map.h"

namespace {

// One block's steered response power of the phase-transformed spectra.
double ProcessSrpPhat(Srp& srp, const float* block, double smoothing) {
  const double level = srp.Transform(block, true);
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
