#pragma once
// The frequency band that the beamformer sums over, and the operator's
// presets: the full band finds whatever is loudest, the narrow ones pick a
// low hum, a middle rattle or a high hiss out of a noisy scene.

#include <string>

struct FrequencyBand {
  int low = 800;     // Hz, inclusive
  int high = 10000;  // Hz, inclusive
};

inline bool operator==(const FrequencyBand& a, const FrequencyBand& b) {
  return a.low == b.low && a.high == b.high;
}
inline bool operator!=(const FrequencyBand& a, const FrequencyBand& b) { return !(a == b); }

constexpr FrequencyBand kFullBand{800, 10000};
constexpr int kBandPresetCount = 4;
// Key B steps through these in order, from the last back to the first.
constexpr FrequencyBand kBandPresets[kBandPresetCount] = {
    {800, 10000}, {800, 2000}, {2000, 5000}, {5000, 10000}};

// The preset after `band`; a band that is no preset (set with --band) is
// followed by the first preset.
FrequencyBand NextBandPreset(const FrequencyBand& band);

// What captions append to name a clip's band: "  LO-HI Hz", or nothing for
// the full band, so that captions of the default band read as they always
// did.
std::string BandSuffix(const FrequencyBand& band);

// Reads "LO-HI" (whole hertz, 0 <= LO < HI <= 20,000, nothing else in the
// text). Returns false and leaves band alone for anything else.
bool ParseFrequencyBand(const std::string& text, FrequencyBand& band);
