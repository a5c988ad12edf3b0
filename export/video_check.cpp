/*
 * Judges whether a finished video file is structurally whole by walking its outermost size fields,
 * without decoding a picture. VideoFileComplete opens and measures the file, then picks the MP4 or
 * AVI walk by the path's ending; the match is case-sensitive, and a non-empty file with another
 * ending passes. Both walks hop from header to header and fail when a declared size runs past the
 * real end. On false, reason says why; on true it is left untouched.
 */
#include "export/video_check.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "diag/new_file.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool EndsWith(const std::string& text, const char* end) {
  const std::string e(end);
  return text.size() >= e.size() && text.compare(text.size() - e.size(), e.size(), e) == 0;
}

std::uint64_t BigEndian(const unsigned char* b, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

// Widening each byte first keeps b[3] << 24 out of signed int, which a byte of 0x80 or more would
// overflow.
std::uint64_t LittleEndian32(const unsigned char* b) {
  return static_cast<std::uint64_t>(b[0]) | static_cast<std::uint64_t>(b[1]) << 8 |
         static_cast<std::uint64_t>(b[2]) << 16 | static_cast<std::uint64_t>(b[3]) << 24;
}

bool ReadAt(std::FILE* f, std::uint64_t offset, unsigned char* out, std::size_t n) {
  if (std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0) return false;
  return std::fread(out, 1, n, f) == n;
}

std::string Bytes(std::uint64_t n) { return std::to_string(n) + " bytes"; }

bool Mp4Complete(std::FILE* f, std::uint64_t size, std::string& reason) {
  bool index = false;
  std::uint64_t at = 0;
  while (at < size) {
    unsigned char head[16];
    if (size - at < 8 || !ReadAt(f, at, head, 8)) {
      reason = "the file ends inside a box header at " + Bytes(at);
      return false;
    }
    std::uint64_t box = BigEndian(head, 4);
    const std::string type(reinterpret_cast<const char*>(head + 4), 4);
    // A 32-bit size of 1 means that the real size follows the type as 64 bits.
    if (box == 1) {
      if (size - at < 16 || !ReadAt(f, at + 8, head + 8, 8)) {
        reason = "the file ends inside the header of its '" + type + "' box";
        return false;
      }
      box = BigEndian(head + 8, 8);
    } else if (box == 0) {
      box = size - at;  // runs to the end of the file
    }
    // The lower bound keeps the walk moving: a 64-bit size of 0 would loop forever. Comparing with
    // size - at avoids the wraparound that at + box could have.
    if (box < 8 || box > size - at) {
      reason = "the file ends inside its '" + type + "' box (" + Bytes(size) + ")";
      return false;
    }
    if (type == "moov") index = true;
    at += box;
  }
  if (!index) {
    reason = "no index ('moov') in its " + Bytes(size);
    return false;
  }
  return true;
}

bool AviComplete(std::FILE* f, std::uint64_t size, std::string& reason) {
  unsigned char head[12];
  if (size < 12 || !ReadAt(f, 0, head, 12) || BigEndian(head, 4) != 0x52494646u /* RIFF */) {
    reason = "no RIFF header in its " + Bytes(size);
    return false;
  }
  std::uint64_t at = 0;
  while (at < size) {
    if (size - at < 8 || !ReadAt(f, at, head, 8)) {
      reason = "the file ends inside a chunk header at " + Bytes(at);
      return false;
    }
    // The size field leaves out its own 8-byte header, and chunks are padded to even length: a
    // field of 13 gives chunk 21, padded 22.
    const std::uint64_t chunk = 8 + LittleEndian32(head + 4);
    const std::uint64_t padded = chunk + (chunk & 1);
    if (chunk > size - at) {
      reason = "the file ends inside a RIFF chunk (" + Bytes(size) + " of " + Bytes(at + chunk) + ")";
      return false;
    }
    // A last chunk without its pad byte still passes, and at never exceeds size.
    at += padded > size - at ? chunk : padded;
  }
  return true;
}

}  // namespace

bool VideoFileComplete(const std::string& path, std::string& reason) {
  File f(std::fopen(path.c_str(), "rb"));
  if (f == nullptr) {
    reason = SystemReason(errno);
    return false;
  }
  if (std::fseek(f.get(), 0, SEEK_END) != 0) {
    reason = SystemReason(errno);
    return false;
  }
  const long end = std::ftell(f.get());
  // A failed ftell (-1) stops here too, before the cast could make it a huge size.
  if (end <= 0) {
    reason = "the file is empty";
    return false;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(end);
  if (EndsWith(path, ".mp4")) return Mp4Complete(f.get(), size, reason);
  if (EndsWith(path, ".avi")) return AviComplete(f.get(), size, reason);
  return true;
}
