#pragma once
// A 16-channel recording of one sound burst from a known picture direction,
// as the array would capture it: the test and demo input of the offline
// analysis.

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/array_geometry.h"

struct BurstRecordingSpec {
  int sampleRate = 48000;
  double seconds = 1.0;
  Direction direction = CellDirection(30, 8);
  double burstAt = 0.5;        // s, when the burst reaches the array centre
  double burstLength = 0.03;   // s, Hann envelope
  double burstRms = 0.2;       // full scale 1.0
  double noiseRms = 0.001;     // independent on every microphone
  std::uint32_t seed = 1;
};

// Interleaved frames (16 floats each).
std::vector<float> MakeBurstRecording(const BurstRecordingSpec& spec);

// Writes samples as raw little-endian float32. False when the file cannot be
// written whole.
bool WriteRawRecording(const std::string& path, const std::vector<float>& samples);
