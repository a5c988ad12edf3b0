/*
 * Compresses 8-bit grey frames with loss, as 4 x 4 blocks that are either one grey or two levels
 * with a 16-bit mask, and expands them again. Neighbouring blocks of a kind share a run item, and
 * a table at the start of the code holds each block row's offset. Since no run crosses a row's
 * end, rows decode independently and can be split among threads. A separate format block carries
 * the name, version, picture size and code capacity that a reader checks first.
 */
#include "sim/frame_codec.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "diag/thread_start.h"

namespace {

constexpr char kFormatName[16] = "tavrisk-btc4x4r";  // 15 characters and a zero
constexpr std::uint32_t kFormatVersion = 2;
constexpr int kMostRun = 128;              // blocks in one item
// The tag's high bit tells a two-level item from a flat one; the low seven bits hold the run
// length minus one, which is why a run ends at 128 blocks.
constexpr unsigned kTwoLevelTag = 0x80;
constexpr int kMostThreads = 16;
constexpr std::size_t kBytesPerThread = 131072;

// Stores the lowest byte first whatever the machine's byte order, matching GetU32.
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
      // Mask 5 gives the bytes FF 00 FF 00: bit 0 is the leftmost pixel. Copying bytes into the
      // word, rather than shifting, keeps that order in memory on any machine.
      for (int i = 0; i < 4; ++i) bytes[i] = (m >> i) & 1 ? 0xFF : 0x00;
      std::memcpy(&word[m], bytes, 4);
    }
  }
};
const RowMasks kRowMasks;

// A flat block uses only low. Otherwise bit 4 * row + column of mask is set where the pixel takes
// high.
struct BlockCode {
  bool flat;
  std::uint8_t low, high;
  std::uint16_t mask;
};

BlockCode EncodeBlock(const std::uint8_t* pixels, std::size_t pitch) {
  unsigned sum = 0, least = 255, most = 0;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      const unsigned p = pixels[r * pitch + c];
      sum += p;
      least = p < least ? p : least;
      most = p > most ? p : most;
    }
  }
  if (least == most) return BlockCode{true, static_cast<std::uint8_t>(most), 0, 0};
  // Pixels at or above the mean take the high level: p >= sum / 16. The
  // largest pixel always does, the smallest never (it lies below the mean).
  unsigned mask = 0, highSum = 0, highCount = 0;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      const unsigned p = pixels[r * pitch + c];
      // Multiplying avoids rounding the mean. With fifteen pixels of 10 and one of 20, sum is 170:
      // 160 falls below it and 320 does not, so only the 20 is high.
      if (p * 16 >= sum) {
        mask |= 1u << (4 * r + c);
        highSum += p;
        ++highCount;
      }
    }
  }
  // Neither count can be zero here, as the block is not flat, so both divisions are defined.
  // Adding half the divisor rounds each level to nearest.
  const unsigned lowCount = 16 - highCount;
  return BlockCode{false, static_cast<std::uint8_t>((sum - highSum + lowCount / 2) / lowCount),
                   static_cast<std::uint8_t>((highSum + highCount / 2) / highCount),
                   static_cast<std::uint16_t>(mask)};
}

// Decodes block rows [firstRow, endRow). Returns 0, or -2 at malformed code.
int DecodeRows(std::uint8_t* pixels, std::size_t lineBytes, int width, int height,
               const std::uint8_t* code, std::size_t capacity, int firstRow, int endRow) {
  const int blocksPerRow = width / kCodeBlockSize;
  for (int by = firstRow; by < endRow; ++by) {
    // The offset is read from the code itself, so it must not point into the table; the upper
    // bound is checked before each read below.
    std::size_t at = GetU32(code + 4 * static_cast<std::size_t>(by));
    if (at < FrameCodeHeaderBytes(height)) return -2;
    std::uint8_t* row0 = pixels + static_cast<std::size_t>(by) * kCodeBlockSize * lineBytes;
    int bx = 0;
    while (bx < blocksPerRow) {
      if (at >= capacity) return -2;
      const unsigned tag = code[at++];
      const int n = static_cast<int>(tag & 0x7F) + 1;
      // A run past the row's last block would write outside this row's pixels, perhaps into rows
      // another thread is decoding.
      if (n > blocksPerRow - bx) return -2;
      std::uint8_t* p = row0 + static_cast<std::size_t>(bx) * kCodeBlockSize;
      if (tag < kTwoLevelTag) {
        if (at >= capacity) return -2;
        const std::uint8_t grey = code[at++];
        for (int r = 0; r < kCodeBlockSize; ++r) std::memset(p + r * lineBytes, grey, static_cast<std::size_t>(n) * 4);
      } else {
        // at is at most capacity here, so the subtraction cannot wrap. Each block takes four
        // bytes: low, high and two of mask.
        if (capacity - at < static_cast<std::size_t>(n) * 4) return -2;
        for (int i = 0; i < n; ++i, at += 4, p += kCodeBlockSize) {
          // The multiplication repeats the byte across the word, 0x2A becoming 0x2A2A2A2A, so four
          // pixels are chosen at once without a branch.
          const std::uint32_t lo = code[at] * 0x01010101u;
          const std::uint32_t hi = code[at + 1] * 0x01010101u;
          const unsigned mask = code[at + 2] | static_cast<unsigned>(code[at + 3]) << 8;
          std::uint8_t* q = p;
          for (int r = 0; r < kCodeBlockSize; ++r, q += lineBytes) {
            const std::uint32_t m = kRowMasks.word[(mask >> (4 * r)) & 0xF];
            const std::uint32_t v = (lo & ~m) | (hi & m);
            std::memcpy(q, &v, 4);
          }
        }
      }
      bx += n;
    }
  }
  return 0;
}

}  // namespace

void WriteFrameFormat(std::uint32_t width, std::uint32_t height, std::uint32_t capacity,
                      std::uint8_t* block) {
  std::memset(block, 0, kFormatBlockBytes);
  std::memcpy(block, kFormatName, sizeof kFormatName);
  PutU32(block + 16, kFormatVersion);
  PutU32(block + 20, width);
  PutU32(block + 24, height);
  PutU32(block + 28, capacity);
}

bool ReadFrameFormat(const std::uint8_t* block, std::uint32_t* width, std::uint32_t* height,
                     std::uint32_t* capacity) {
  if (block == nullptr || std::memcmp(block, kFormatName, sizeof kFormatName) != 0) return false;
  if (GetU32(block + 16) != kFormatVersion) return false;
  const std::uint32_t w = GetU32(block + 20);
  const std::uint32_t h = GetU32(block + 24);
  const std::uint32_t c = GetU32(block + 28);
  if (w == 0 || h == 0 || w % kCodeBlockSize != 0 || h % kCodeBlockSize != 0) return false;
  // A capacity that holds only the offset table leaves no room for any block. The outputs are
  // written only after every check has passed.
  if (c <= FrameCodeHeaderBytes(static_cast<int>(h))) return false;
  *width = w;
  *height = h;
  *capacity = c;
  return true;
}

// Encodes one row of blocks into out and returns the bytes used. An item's tag is rewritten as its
// run grows: three flat blocks of grey 7 and then a two-level block give 02 07, then 80 and four
// bytes, 7 in all.
std::size_t EncodeBlockRun(const std::uint8_t* pixels, std::size_t pitch, int blocks,
                           std::uint8_t* out) {
  std::size_t size = 0;
  std::size_t item = 0;  // where the open item's tag is
  int count = 0;         // blocks in the open item; 0: none open
  bool flat = false;
  std::uint8_t grey = 0;
  for (int b = 0; b < blocks; ++b) {
    const BlockCode c = EncodeBlock(pixels + static_cast<std::size_t>(b) * kCodeBlockSize, pitch);
    if (c.flat) {
      if (count > 0 && flat && grey == c.low && count < kMostRun) {
        // The old count is stored before it is raised, which is the new length minus one: the
        // second block writes 1.
        out[item] = static_cast<std::uint8_t>(count++);  // one more flat block
        continue;
      }
      item = size;
      out[size++] = 0;
      out[size++] = c.low;
      count = 1;
      flat = true;
      grey = c.low;
    } else {
      if (count > 0 && !flat && count < kMostRun) {
        // Two-level blocks join a run whatever their levels, since each adds its own four bytes;
        // only the tag is shared.
        out[item] = static_cast<std::uint8_t>(kTwoLevelTag + count++);
      } else {
        item = size;
        out[size++] = static_cast<std::uint8_t>(kTwoLevelTag);
        count = 1;
        flat = false;
      }
      out[size++] = c.low;
      out[size++] = c.high;
      out[size++] = static_cast<std::uint8_t>(c.mask & 0xFF);
      out[size++] = static_cast<std::uint8_t>(c.mask >> 8);
    }
  }
  return size;
}

// Returns the code's total size, or 0 when it does not fit; by then earlier rows may already have
// been written to code.
std::size_t EncodeFrame(const std::uint8_t* pixels, std::size_t pitch, int width, int height,
                        std::uint8_t* code, std::size_t capacity) {
  std::size_t size = FrameCodeHeaderBytes(height);
  if (size > capacity) return 0;
  std::vector<std::uint8_t> row(RunCodeBytes(width / kCodeBlockSize));
  for (int by = 0; by < height / kCodeBlockSize; ++by) {
    const std::size_t n =
        EncodeBlockRun(pixels + static_cast<std::size_t>(by) * kCodeBlockSize * pitch, pitch,
                       width / kCodeBlockSize, row.data());
    // The row is encoded into a scratch buffer first, because its size is known only afterwards
    // and code must not be overrun.
    if (size + n > capacity) return 0;
    PutU32(code + 4 * static_cast<std::size_t>(by), static_cast<std::uint32_t>(size));
    std::memcpy(code + size, row.data(), n);
    size += n;
  }
  return size;
}

// Returns 0 on success, -1 for unusable arguments and -2 for code that is too short or malformed.
// On -2 some pixels may already have been overwritten.
int DecodeFrame(std::uint8_t* pixels, std::size_t lineBytes, int width, int height,
                const std::uint8_t* code, std::size_t capacity, int threadCount) {
  if (pixels == nullptr || code == nullptr || width <= 0 || height <= 0 ||
      width % kCodeBlockSize != 0 || height % kCodeBlockSize != 0 ||
      lineBytes < static_cast<std::size_t>(width)) {
    return -1;
  }
  if (capacity < FrameCodeHeaderBytes(height)) return -2;
  const int rows = height / kCodeBlockSize;
  // Starting a thread costs more than decoding 100 kB of code, so a
  // code gets one thread per 128 kB at most: any 800 x 600 frame (at most
  // 120,900 bytes; the scene's take a few kilobytes) is decoded on the
  // calling thread alone. The last row's offset tells the code's length
  // closely enough.
  const std::size_t codeBytes = std::min<std::size_t>(GetU32(code + 4 * static_cast<std::size_t>(rows - 1)), capacity);
  int parts = threadCount < 1 ? 1 : threadCount;
  parts = std::min(parts, 1 + static_cast<int>(codeBytes / kBytesPerThread));
  // With no more parts than block rows, every part has at least one row. For 150 rows in 4 parts
  // the bounds are 0, 37, 75, 112 and 150.
  parts = std::min(parts, std::min(rows, kMostThreads));

  // Part i decodes block rows [rows * i / parts, rows * (i + 1) / parts); the
  // calling thread takes part 0 and whatever the helpers could not start.
  std::thread helpers[kMostThreads];
  int results[kMostThreads] = {};
  int started = 1;
  for (int i = 1; i < parts; ++i) {
    const int first = rows * i / parts;
    const int end = rows * (i + 1) / parts;
    try {
      // Each helper writes its own rows and its own results slot, so no lock is needed; results is
      // captured by reference and outlives the helpers, which are joined below.
      helpers[i] = StartThread([=, &results] {
        results[i] = DecodeRows(pixels, lineBytes, width, height, code, capacity, first, end);
      });
      started = i + 1;
    } catch (const std::system_error&) {
      break;
    }
  }
  results[0] = DecodeRows(pixels, lineBytes, width, height, code, capacity, 0, rows / parts);
  // If only part 1 of 4 could be started, started is 2 and this decodes rows 75 to 149 of 150.
  // After an error in part 0 the frame has failed anyway, so the rest is skipped.
  if (started < parts && results[0] == 0) {
    results[0] = DecodeRows(pixels, lineBytes, width, height, code, capacity, rows * started / parts, rows);
  }
  int result = 0;
  for (int i = 0; i < started; ++i) {
    // Every started helper is joined even after an error: destroying a joinable std::thread ends
    // the program, and a result may be read only once its thread has finished.
    if (i > 0) helpers[i].join();
    if (results[i] != 0) result = results[i];
  }
  return result;
}
