#pragma once
// The grid of directions and the array are both mirror-symmetric left-right
// and top-bottom, so the beamformer's kernels work on the cells of the
// top-left quarter (columns 0..19, rows 0..14, quarter cell q = 20 row +
// column) and make the three mirror images of each from the same products.

#include "imaging/array_geometry.h"
#include "imaging/vector_lanes.h"

constexpr int kQuarterColumns = kMapColumns / 2;
constexpr int kQuarterRows = kMapRows / 2;
constexpr int kQuarterCells = kQuarterColumns * kQuarterRows;

// Stores the lane sums of acc[0..3] as the powers of quarter cell q itself,
// its left-right mirror image, its top-bottom one and both.
template <typename V, int W>
TAVRISK_ALWAYS_INLINE void StoreQuarterPowers(const V* acc, int q, float* power) {
  const int c = q % kQuarterColumns;
  const int r = q / kQuarterColumns;
  const int cells[4] = {
      kMapColumns * r + c,
      kMapColumns * r + (kMapColumns - 1 - c),
      kMapColumns * (kMapRows - 1 - r) + c,
      kMapColumns * (kMapRows - 1 - r) + (kMapColumns - 1 - c),
  };
  for (int m = 0; m < 4; ++m) {
    float p = 0.0f;
    for (int l = 0; l < W; ++l) p += acc[m][l];
    power[cells[m]] = p;
  }
}
