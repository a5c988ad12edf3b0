#pragma once
// Sample-rate conversion of a mono sound, for playing sound files of any
// rate in simulated recordings. Not for the live path: it is a plain
// windowed-sinc sum, about 70 taps an output sample.

#include <vector>

// The sound at toRate: floor(size * toRate / fromRate) samples, low-passed
// below both rates' half (95 % of the lower one) so nothing folds over.
// Beyond its ends the sound counts as silence. Requires: both rates > 0.
// Any thread.
std::vector<float> ResampleSound(const std::vector<float>& samples, int fromRate, int toRate);
