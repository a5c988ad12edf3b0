#include "sim/frame_codec.h"

#include <cstring>
#include <system_error>
#include <thread>

namespace {

constexpr char kFormatName[16] = "tavrisk-btc4x4";  // 14 characters and zeros
constexpr std::uint32_t kFormatVersion = 1;

void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Four pixel bytes in memory order for each 4-bit row of a mask: 0xFF where
// the bit is set, as one 32-bit word in the machine's byte order.
struct RowMasks {
  std::uint32_t word[16];
  RowMasks() {
    for (int m = 0; m < 16; ++m) {
      std::uint8_t bytes[4];
      for (int i = 0; i < 4; ++i) bytes[i] = (m >> i) & 1 ? 0xFF : 0x00;
      std::memcpy(&word[m], bytes, 4);
    }
  }
};
const RowMasks kRowMasks;

// Decodes block rows [firstRow, endRow).
void DecodeRows(std::uint8_t* pixels, std::size_t lineBytes, int width, const std::uint8_t* code,
                int firstRow, int endRow) {
  const int blocksPerRow = width / kCodeBlockSize;
  for (int by = firstRow; by < endRow; ++by) {
    const std::uint8_t* c = code + static_cast<std::size_t>(by) * blocksPerRow * kCodeBytesPerBlock;
    std::uint8_t* row0 = pixels + static_cast<std::size_t>(by) * kCodeBlockSize * lineBytes;
    for (int bx = 0; bx < blocksPerRow; ++bx, c += kCodeBytesPerBlock) {
      const std::uint32_t lo = c[0] * 0x01010101u;
      const std::uint32_t hi = c[1] * 0x01010101u;
      const unsigned mask = c[2] | static_cast<unsigned>(c[3]) << 8;
      std::uint8_t* p = row0 + bx * kCodeBlockSize;
      for (int r = 0; r < kCodeBlockSize; ++r, p += lineBytes) {
        const std::uint32_t m = kRowMasks.word[(mask >> (4 * r)) & 0xF];
        const std::uint32_t v = (lo & ~m) | (hi & m);
        std::memcpy(p, &v, 4);
      }
    }
  }
}

}  // namespace

void WriteFrameFormat(std::uint32_t width, std::uint32_t height, std::uint8_t* block) {
  std::memset(block, 0, kFormatBlockBytes);
  std::memcpy(block, kFormatName, sizeof kFormatName);
  PutU32(block + 16, kFormatVersion);
  PutU32(block + 20, width);
  PutU32(block + 24, height);
  PutU32(block + 28, FrameCodeBytes(width, height));
}

bool ReadFrameFormat(const std::uint8_t* block, std::uint32_t* width, std::uint32_t* height) {
  if (block == nullptr || std::memcmp(block, kFormatName, sizeof kFormatName) != 0) return false;
  if (GetU32(block + 16) != kFormatVersion) return false;
  const std::uint32_t w = GetU32(block + 20);
  const std::uint32_t h = GetU32(block + 24);
  if (w == 0 || h == 0 || w % kCodeBlockSize != 0 || h % kCodeBlockSize != 0) return false;
  if (GetU32(block + 28) != FrameCodeBytes(w, h)) return false;
  *width = w;
  *height = h;
  return true;
}

void EncodeBlock(const std::uint8_t* pixels, std::size_t pitch, std::uint8_t* code) {
  unsigned sum = 0;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) sum += pixels[r * pitch + c];
  }
  // Pixels at or above the mean take the high level: p >= sum / 16.
  unsigned mask = 0;
  unsigned hiSum = 0;
  unsigned hiCount = 0;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      const unsigned p = pixels[r * pitch + c];
      if (p * 16 >= sum) {
        mask |= 1u << (4 * r + c);
        hiSum += p;
        ++hiCount;
      }
    }
  }
  const unsigned loCount = 16 - hiCount;  // hiCount >= 1: the largest pixel is never below the mean
  const unsigned hi = (hiSum + hiCount / 2) / hiCount;
  const unsigned lo = loCount > 0 ? (sum - hiSum + loCount / 2) / loCount : hi;
  code[0] = static_cast<std::uint8_t>(lo);
  code[1] = static_cast<std::uint8_t>(hi);
  code[2] = static_cast<std::uint8_t>(mask & 0xFF);
  code[3] = static_cast<std::uint8_t>(mask >> 8);
}

void EncodeFrame(const std::uint8_t* pixels, std::size_t pitch, int width, int height,
                 std::uint8_t* code) {
  for (int y = 0; y < height; y += kCodeBlockSize) {
    for (int x = 0; x < width; x += kCodeBlockSize) {
      EncodeBlock(pixels + static_cast<std::size_t>(y) * pitch + x, pitch, code);
      code += kCodeBytesPerBlock;
    }
  }
}

int DecodeFrame(std::uint8_t* pixels, std::size_t lineBytes, int width, int height,
                const std::uint8_t* code, int threadCount) {
  if (pixels == nullptr || code == nullptr || width <= 0 || height <= 0 ||
      width % kCodeBlockSize != 0 || height % kCodeBlockSize != 0 ||
      lineBytes < static_cast<std::size_t>(width)) {
    return -1;
  }
  const int rows = height / kCodeBlockSize;
  int parts = threadCount < 1 ? 1 : threadCount;
  if (parts > rows) parts = rows;
  constexpr int kMaxThreads = 16;
  if (parts > kMaxThreads) parts = kMaxThreads;

  // Part i decodes block rows [rows * i / parts, rows * (i + 1) / parts); the
  // calling thread takes part 0 and whatever the helpers could not start.
  std::thread helpers[kMaxThreads];
  int started = 1;
  for (int i = 1; i < parts; ++i) {
    const int first = rows * i / parts;
    const int end = rows * (i + 1) / parts;
    try {
      helpers[i] = std::thread(DecodeRows, pixels, lineBytes, width, code, first, end);
      started = i + 1;
    } catch (const std::system_error&) {
      break;
    }
  }
  DecodeRows(pixels, lineBytes, width, code, 0, rows * 1 / parts);
  if (started < parts) DecodeRows(pixels, lineBytes, width, code, rows * started / parts, rows);
  for (int i = 1; i < started; ++i) helpers[i].join();
  return 0;
}
