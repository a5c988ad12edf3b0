#pragma once
// Compares a decoded picture with the picture that was encoded, against the
// error that the virtual camera's codec (sim/frame_codec.h) states: a 4 x 4
// block of at most two grey values comes back exactly, and every pixel comes
// back within its block's grey range.

#include <cstddef>
#include <cstdint>

struct CodecComparison {
  int pixelsOutsideRange = 0;  // decoded pixels outside their block's grey range
  int twoValueBlocksWrong = 0;  // blocks of at most two values that are not exact
  int twoValueBlocks = 0;       // blocks of at most two values
  double meanAbsError = 0.0;
};

// width and height are multiples of 4.
CodecComparison CompareWithCodecBound(const std::uint8_t* source, std::size_t sourcePitch,
                                      const std::uint8_t* decoded, std::size_t decodedPitch,
                                      int width, int height);
