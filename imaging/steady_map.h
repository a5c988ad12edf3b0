#pragma once
// The steady map method (see map_method.h): the diagonal-free conventional
// beamformer on the time-averaged cross-spectral matrices, as levels.

class Srp;

// MapMethod::process of "steady". With every bin's averaged matrix C and w
// the unit steering vector, a cell's value is
//   sum over the band of (w^H C w - trace(C) / 16) x 16 / 15,
// the beam's power less what the microphones' own noise puts on the
// diagonal, scaled so that a plane wave reads its power at one microphone.
// Because that is linear in C, the average of the matrices is the average
// of each block's map: the blocks' maps come from the beamformer's fast
// steered sum of the raw spectra, and only 1,200 values are averaged.
double ProcessSteadyMap(Srp& srp, const float* block, double smoothing);
