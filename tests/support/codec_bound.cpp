/*
 * Walks both pictures in 4 x 4 blocks, takes each block's grey range and number of values from the
 * source, and then holds the decoded pixels against them. The counts and the mean error gather in
 * one CodecComparison.
 */
#include "support/codec_bound.h"

#include <algorithm>
#include <cstdlib>

CodecComparison CompareWithCodecBound(const std::uint8_t* source, std::size_t sourcePitch,
                                      const std::uint8_t* decoded, std::size_t decodedPitch,
                                      int width, int height) {
  CodecComparison c;
  double errorSum = 0.0;
  for (int by = 0; by < height; by += 4) {
    for (int bx = 0; bx < width; bx += 4) {
      // -1 marks a value not seen yet. Pixels 10, 10, 200 set first to 10 and second to 200; a
      // later 50 matches neither and clears twoValues.
      int lo = 255, hi = 0, first = -1, second = -1;
      bool twoValues = true;
      for (int y = by; y < by + 4; ++y) {
        for (int x = bx; x < bx + 4; ++x) {
          const int v = source[y * sourcePitch + x];
          lo = std::min(lo, v);
          hi = std::max(hi, v);
          if (first < 0 || v == first) {
            first = v;
          } else if (second < 0 || v == second) {
            second = v;
          } else {
            twoValues = false;
          }
        }
      }
      // This needs a second pass, because lo and hi are final only when the whole block has been
      // read.
      bool exact = true;
      for (int y = by; y < by + 4; ++y) {
        for (int x = bx; x < bx + 4; ++x) {
          const int v = source[y * sourcePitch + x];
          const int d = decoded[y * decodedPitch + x];
          if (d < lo || d > hi) ++c.pixelsOutsideRange;
          if (d != v) exact = false;
          errorSum += std::abs(d - v);
        }
      }
      if (twoValues) {
        ++c.twoValueBlocks;
        if (!exact) ++c.twoValueBlocksWrong;
      }
    }
  }
  c.meanAbsError = errorSum / (static_cast<double>(width) * height);
  return c;
}
