#pragma once
// The functional map method (see map_method.h), and the co-array sums that
// it and the level of a direction are computed with.

#include <complex>

#include "imaging/array_geometry.h"

class Srp;

// MapMethod::process of "functional". Per bin, the averaged cross-spectral
// matrix C is divided by its trace, decomposed (C = V diag(lambda) V^H, by
// Eigen's Hermitian solver) and raised to 1/nu (M = V diag(lambda^(1/nu))
// V^H); a cell's value is the sum over the band of (w^H M w)^nu, w the unit
// steering vector. The peak direction's level is the steady method's value
// there (SteadyLevelAt).
double ProcessFunctionalMap(Srp& srp, const float* block, double smoothing);

// On a grid array, w^H M w depends on M only through the sums of its
// entries along each difference of two microphones' places: 7 x 7 lags of
// 42 mm. lags[(m + 3) * 7 + (n + 3)] sums M(k, l) over the pairs whose x
// places differ by m and y places by n pitches (x_k - x_l = 0.042 m, ...),
// with the microphones where mirror and flip put them. M is 16 x 16,
// column-major.
constexpr int kLagSide = 7;
constexpr int kLagCount = kLagSide * kLagSide;
template <typename T>
void CoArrayLags(const std::complex<T>* m, bool mirror, bool flip, std::complex<double>* lags);

// The steady method's level power at direction u and frequency f of one
// bin's matrix C given by its lags: (a^H C a - trace C) / 240, a the
// steering phasors. In mean-square units when C is.
double DiagonalFreeBeam(const std::complex<double>* lags, const Direction& u, double frequency);
