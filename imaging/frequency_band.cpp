#include "imaging/frequency_band.h"

#include <cctype>

namespace {

// The top of what the array's microphones hear. It also keeps a band below
// the Nyquist frequency at the usual 44.1 and 48 kHz.
constexpr long kHighestHz = 20000;

// Reads the decimal digits at text[i..] into value; false when there are
// none or the number grows past kHighestHz.
bool ReadHertz(const std::string& text, std::size_t& i, long& value) {
  const std::size_t start = i;
  value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    value = value * 10 + (text[i] - '0');
    if (value > kHighestHz) return false;
    ++i;
  }
  return i > start;
}

}  // namespace

FrequencyBand NextBandPreset(const FrequencyBand& band) {
  for (int i = 0; i < kBandPresetCount; ++i) {
    if (kBandPresets[i] == band) return kBandPresets[(i + 1) % kBandPresetCount];
  }
  return kBandPresets[0];
}

std::string BandSuffix(const FrequencyBand& band) {
  if (band == kFullBand) return std::string();
  return "  " + std::to_string(band.low) + "-" + std::to_string(band.high) + " Hz";
}

bool ParseFrequencyBand(const std::string& text, FrequencyBand& band) {
  std::size_t i = 0;
  long low = 0;
  long high = 0;
  if (!ReadHertz(text, i, low)) return false;
  if (i >= text.size() || text[i] != '-') return false;
  ++i;
  if (!ReadHertz(text, i, high)) return false;
  if (i != text.size() || low >= high) return false;
  band.low = static_cast<int>(low);
  band.high = static_cast<int>(high);
  return true;
}
