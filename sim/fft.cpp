/*
 * Transforms the array in place: elements are first put in bit-reversed order, then combined over
 * spans of 2, 4 and so on up to the full length.
 */
#include "sim/fft.h"

#include <cmath>
#include <utility>

void Fft(std::vector<std::complex<double>>& a, int sign) {
  const double pi = 3.14159265358979323846;
  const std::size_t n = a.size();
  // j counts bit-reversed beside i: for n = 8, i = 1, 2, 3 give j = 4, 2, 6. Swapping only when i
  // < j keeps a pair from being swapped back.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Twiddles computed directly, not by repeated multiplication, so each
  // carries the rounding of one cos and sin only.
  std::vector<std::complex<double>> w(n / 2);
  for (std::size_t k = 0; k < n / 2; ++k) {
    const double angle = sign * 2.0 * pi * static_cast<double>(k) / static_cast<double>(n);
    w[k] = std::complex<double>(std::cos(angle), std::sin(angle));
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    // A shorter span uses every stride-th factor: n = 8 with len = 4 takes w[0] and w[2].
    const std::size_t stride = n / len;
    for (std::size_t i = 0; i < n; i += len) {
      for (std::size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k];
        const std::complex<double> v = a[i + k + len / 2] * w[k * stride];
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}
