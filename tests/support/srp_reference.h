#pragma once
// A straightforward double-precision evaluation of the steered response
// power map, term by term as the beamformer defines it: the yardstick for the
// optimised Srp.

#include <vector>

// map (1,200 values, row-major) of one block of 2,048 x 16 samples with
// smoothing 0, at the given sample rate and orientation.
std::vector<double> ReferenceSrpMap(const float* block, int sampleRate, bool mirror, bool flip);
