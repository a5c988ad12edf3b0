#pragma once
// The virtual camera's transfer format: block truncation coding of an 8-bit
// grey picture. The picture is cut into 4 x 4 blocks, row by row; each block
// is stored in 4 bytes: a low grey level, a high grey level and a 16-bit mask
// (little-endian; bit 4 * row + column set: that pixel takes the high level).
// An 800 x 600 picture takes 120,000 bytes, a quarter of its raw size.
//
// Error: a block whose pixels take at most two grey values decodes exactly.
// Otherwise every pixel decodes to the rounded mean of the pixels on its side
// of the block's mean, so it lies within the block's grey range: the error of
// a pixel is at most the block's largest minus its smallest value.
//
// The 128-byte format block (the camera library's quantization block) names
// the format and the picture size; the decoder refuses data of another kind.
//
// Thread safety: pure functions; any thread, also several at once.

#include <cstddef>
#include <cstdint>

constexpr int kCodeBlockSize = 4;      // pixels on a side of one block
constexpr int kCodeBytesPerBlock = 4;  // low, high, mask (2 bytes)
constexpr std::size_t kFormatBlockBytes = 128;

// Bytes of the code of a width x height picture (both multiples of 4).
constexpr std::uint32_t FrameCodeBytes(std::uint32_t width, std::uint32_t height) {
  return (width / kCodeBlockSize) * (height / kCodeBlockSize) * kCodeBytesPerBlock;
}

// Writes the format block for pictures of width x height into block[0..127].
void WriteFrameFormat(std::uint32_t width, std::uint32_t height, std::uint8_t* block);

// Reads a format block. Returns false (leaving width and height alone) when
// the block is not one of WriteFrameFormat.
bool ReadFrameFormat(const std::uint8_t* block, std::uint32_t* width, std::uint32_t* height);

// Encodes the width x height picture at pixels (rows `pitch` bytes apart)
// into code (FrameCodeBytes(width, height) bytes). Requires: width and height
// multiples of 4.
void EncodeFrame(const std::uint8_t* pixels, std::size_t pitch, int width, int height,
                 std::uint8_t* code);

// Encodes one 4 x 4 block whose top-left pixel is at pixels (rows `pitch`
// bytes apart) into code[0..3].
void EncodeBlock(const std::uint8_t* pixels, std::size_t pitch, std::uint8_t* code);

// Decodes the code of a width x height picture into pixels: row y goes to
// pixels + y * lineBytes, and the bytes of a row past `width` are not
// written. The block rows are shared among up to threadCount threads (the
// calling thread and threadCount - 1 more; fewer when threads cannot be
// started). Returns 0, or -1 without writing when a pointer is null, width or
// height is 0 or not a multiple of 4, or lineBytes < width.
int DecodeFrame(std::uint8_t* pixels, std::size_t lineBytes, int width, int height,
                const std::uint8_t* code, int threadCount);
