#pragma once
// Blocks of microphone samples for beamformer tests.

#include <vector>

#include "imaging/array_geometry.h"

// 2,048 frames x 16 channels of a broadband plane wave from direction u:
// microphone k hears the source delayed by MicDelaySeconds(u, k), exactly.
std::vector<float> PlaneWaveBlock(const Direction& u, int sampleRate, unsigned seed = 7,
                                  double rms = 0.1);
