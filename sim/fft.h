#pragma once
// The discrete Fourier transform the simulations make their signals and
// exact delays with. Not a hot path: it runs when a scene or a recording is
// made, never per block.

#include <complex>
#include <vector>

// In-place radix-2 transform of a power-of-two length; sign -1 forward, +1
// inverse (unscaled). Any thread.
void Fft(std::vector<std::complex<double>>& a, int sign);
