#pragma once
// The virtual camera's transfer format: block truncation coding of an 8-bit
// grey picture, with runs of flat blocks packed.
//
// The picture is cut into 4 x 4 blocks. A block whose 16 pixels are equal is
// flat; any other block is stored as a low and a high grey level and a
// 16-bit mask (bit 4 * row + column set: that pixel takes the high level).
// A frame's code is:
//   - a table of one 32-bit offset per row of blocks (little-endian): where
//     that row's code starts, counted from the start of the frame;
//   - the rows' codes, each a sequence of items that together cover the
//     row's blocks from left to right:
//       0x00 + (n - 1), grey          n flat blocks of that grey (n = 1..128)
//       0x80 + (n - 1), n x (low, high, mask low byte, mask high byte)
//                                     n two-level blocks (n = 1..128)
// Rows can be decoded independently, so the decoder shares them among
// threads. The scene's frames take a few kilobytes; the worst case (no flat
// block at all) is 802 bytes a row.
//
// Error: a block whose pixels take at most two grey values decodes exactly.
// Otherwise every pixel decodes to the rounded mean of the pixels on its side
// of the block's mean, so it lies within the block's grey range: the error of
// a pixel is at most the block's largest minus its smallest value.
//
// The 128-byte format block (the camera library's quantization block) names
// the format, the picture size and the capacity, the most bytes a frame may
// take; the decoder refuses data of another kind and never reads past the
// capacity.
//
// Thread safety: pure functions; any thread, also several at once.

#include <cstddef>
#include <cstdint>

constexpr int kCodeBlockSize = 4;  // pixels on a side of one block
constexpr std::size_t kFormatBlockBytes = 128;

// Bytes of the row table of a picture `height` pixels high.
constexpr std::size_t FrameCodeHeaderBytes(int height) {
  return static_cast<std::size_t>(height / kCodeBlockSize) * 4;
}

// Writes the format block for pictures of width x height whose codes take at
// most `capacity` bytes into block[0..127].
void WriteFrameFormat(std::uint32_t width, std::uint32_t height, std::uint32_t capacity,
                      std::uint8_t* block);

// Reads a format block. Returns false (leaving the outputs alone) when the
// block is not one of WriteFrameFormat.
bool ReadFrameFormat(const std::uint8_t* block, std::uint32_t* width, std::uint32_t* height,
                     std::uint32_t* capacity);

// The most bytes that the items of `blocks` blocks take: every block
// two-level, 128 to an item.
constexpr std::size_t RunCodeBytes(int blocks) {
  return static_cast<std::size_t>(blocks) * 4 + static_cast<std::size_t>(blocks + 127) / 128;
}

// Encodes `blocks` blocks side by side, the first with its top-left pixel at
// pixels (rows `pitch` bytes apart), as items into out, which must hold
// RunCodeBytes(blocks) bytes. Returns the bytes written. The codes of
// neighbouring runs of one row may be joined one after the other.
std::size_t EncodeBlockRun(const std::uint8_t* pixels, std::size_t pitch, int blocks,
                           std::uint8_t* out);

// Encodes a whole width x height picture (multiples of 4) into code. Returns
// the code's size, or 0 when it would exceed `capacity` bytes (code is then
// not fully written).
std::size_t EncodeFrame(const std::uint8_t* pixels, std::size_t pitch, int width, int height,
                        std::uint8_t* code, std::size_t capacity);

// Decodes a width x height picture from code, reading nothing at or past
// code + capacity: row y goes to pixels + y * lineBytes, and the bytes of a
// row past `width` are not written. The block rows are shared among up to
// threadCount threads (the calling thread and up to threadCount - 1 more):
// one for every 128 kB of code at most, as a thread costs more to start
// than 100 kB cost to decode (so an 800 x 600 frame is decoded on the
// calling thread), and fewer when threads cannot be started.
// Returns 0; -1 without writing when a
// pointer is null, width or height is 0 or not a multiple of 4, or
// lineBytes < width; -2 when the code is malformed (the rows before the
// fault may have been written).
int DecodeFrame(std::uint8_t* pixels, std::size_t lineBytes, int width, int height,
                const std::uint8_t* code, std::size_t capacity, int threadCount);
