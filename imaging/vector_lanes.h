#pragma once
// Vectors of floats for the beamformer's kernels: the compiler maps them
// onto whatever vector registers the function that uses them is built for
// (plain arrays of lanes where the compiler has no vector extensions). A
// vector times a float multiplies every lane by it.
// Everything here is inlined into its caller, so that one kernel built for
// AVX2 and another built for AVX-512 each get their own code.

#include <cstring>

#if defined(__GNUC__)
// The vector values never cross a call boundary between differently built
// code (everything is inlined), so the ABI note about passing them does not
// apply.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
typedef float Lanes8 __attribute__((vector_size(8 * sizeof(float))));
typedef float Lanes16 __attribute__((vector_size(16 * sizeof(float))));
#define TAVRISK_ALWAYS_INLINE inline __attribute__((always_inline))
#else
struct Lanes8 {
  float v[8];
  float operator[](int i) const { return v[i]; }
  float& operator[](int i) { return v[i]; }
};
#define TAVRISK_LANES_OP(op)                                        \
  inline Lanes8 operator op(const Lanes8& a, const Lanes8& b) {     \
    Lanes8 r;                                                       \
    for (int i = 0; i < 8; ++i) r.v[i] = a.v[i] op b.v[i];          \
    return r;                                                       \
  }
TAVRISK_LANES_OP(+)
TAVRISK_LANES_OP(-)
TAVRISK_LANES_OP(*)
#undef TAVRISK_LANES_OP
inline Lanes8& operator+=(Lanes8& a, const Lanes8& b) { return a = a + b; }
inline Lanes8 operator*(const Lanes8& a, float s) {
  Lanes8 r;
  for (int i = 0; i < 8; ++i) r.v[i] = a.v[i] * s;
  return r;
}
#define TAVRISK_ALWAYS_INLINE inline
#endif

template <typename V>
TAVRISK_ALWAYS_INLINE V LoadLanes(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename V>
TAVRISK_ALWAYS_INLINE void StoreLanes(float* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}


// Every lane set to x.
template <typename V>
TAVRISK_ALWAYS_INLINE V SplatLanes(float x) {
  V v;
  for (unsigned i = 0; i < sizeof(V) / sizeof(float); ++i) v[i] = x;
  return v;
}
