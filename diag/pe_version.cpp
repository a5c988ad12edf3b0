#include "diag/pe_version.h"

#include <cstdio>
#include <cstring>
#include <memory>

// The layout followed here is the PE/COFF file format: DOS header, PE
// signature, COFF header, optional header with its data directories, section
// table, and the resource tree (type, name, language) whose version entry
// holds VS_VERSIONINFO with VS_FIXEDFILEINFO. Every offset comes from the file,
// so every read is checked against what the file holds.

namespace {

constexpr std::uint32_t kResourceTypeVersion = 16;  // RT_VERSION
constexpr std::uint32_t kVersionInfoName = 1;       // VS_VERSION_INFO
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BDu;
constexpr std::uint32_t kMaxEntries = 4096;  // more than any real file holds

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool ReadAt(std::FILE* f, std::uint64_t offset, void* out, std::size_t size) {
  if (offset > 0x7fffffffu) return false;
  if (std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0) return false;
  return std::fread(out, 1, size, f) == size;
}

std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t U32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct Image {
  std::FILE* file = nullptr;
  std::uint64_t sectionTable = 0;
  std::uint32_t sectionCount = 0;
};

// File offset of the bytes [rva, rva + size) when one section holds them all.
bool RvaToOffset(const Image& image, std::uint32_t rva, std::uint32_t size, std::uint64_t* offset) {
  for (std::uint32_t i = 0; i < image.sectionCount; ++i) {
    unsigned char s[40];
    if (!ReadAt(image.file, image.sectionTable + 40ull * i, s, sizeof s)) return false;
    std::uint64_t va = U32(s + 12);
    std::uint64_t rawSize = U32(s + 16);
    std::uint64_t rawStart = U32(s + 20);
    if (rva >= va && static_cast<std::uint64_t>(rva) + size <= va + rawSize) {
      *offset = rawStart + (rva - va);
      return true;
    }
  }
  return false;
}

// Looks in the resource directory at dirOffset (relative to the resource
// base) for the entry with the given id, or takes the first entry when
// anyId. Returns the entry's target word.
bool FindEntry(std::FILE* f, std::uint64_t base, std::uint32_t dirOffset, std::uint32_t id,
               bool anyId, std::uint32_t* target) {
  unsigned char dir[16];
  if (!ReadAt(f, base + dirOffset, dir, sizeof dir)) return false;
  std::uint32_t named = U16(dir + 12);
  std::uint32_t total = named + U16(dir + 14);
  if (total > kMaxEntries) return false;
  for (std::uint32_t i = 0; i < total; ++i) {
    unsigned char entry[8];
    if (!ReadAt(f, base + dirOffset + 16 + 8ull * i, entry, sizeof entry)) return false;
    std::uint32_t name = U32(entry);
    bool isId = (name & 0x80000000u) == 0;
    if (anyId || (isId && name == id)) {
      *target = U32(entry + 4);
      return true;
    }
  }
  return false;
}

}  // namespace

bool ReadPeFileVersion(const std::string& path, PeVersion* version) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  std::FILE* f = file.get();

  unsigned char dos[64];
  if (!ReadAt(f, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return false;
  std::uint64_t pe = U32(dos + 0x3c);
  unsigned char head[24];
  if (!ReadAt(f, pe, head, sizeof head) || std::memcmp(head, "PE\0\0", 4) != 0) return false;
  Image image;
  image.file = f;
  image.sectionCount = U16(head + 6);
  std::uint32_t optionalSize = U16(head + 20);
  image.sectionTable = pe + 24 + optionalSize;

  // The resource directory is data directory 2; where the directories start
  // depends on the optional header's kind (PE32 or PE32+).
  unsigned char magic[2];
  if (!ReadAt(f, pe + 24, magic, sizeof magic)) return false;
  std::uint32_t countAt;
  if (U16(magic) == 0x10b) {
    countAt = 92;
  } else if (U16(magic) == 0x20b) {
    countAt = 108;
  } else {
    return false;
  }
  unsigned char count[4];
  if (countAt + 4 > optionalSize || !ReadAt(f, pe + 24 + countAt, count, sizeof count))
    return false;
  if (U32(count) < 3 || countAt + 4 + 3 * 8 > optionalSize) return false;
  unsigned char dirEntry[8];
  if (!ReadAt(f, pe + 24 + countAt + 4 + 2 * 8, dirEntry, sizeof dirEntry)) return false;
  std::uint32_t resourceRva = U32(dirEntry);
  if (resourceRva == 0) return false;
  std::uint64_t base;
  if (!RvaToOffset(image, resourceRva, 16, &base)) return false;

  // Type RT_VERSION, name VS_VERSION_INFO, the first language: each level
  // but the last points to a subdirectory (high bit set).
  std::uint32_t target;
  if (!FindEntry(f, base, 0, kResourceTypeVersion, false, &target) || !(target & 0x80000000u)) {
    return false;
  }
  if (!FindEntry(f, base, target & 0x7fffffffu, kVersionInfoName, false, &target) ||
      !(target & 0x80000000u)) {
    return false;
  }
  if (!FindEntry(f, base, target & 0x7fffffffu, 0, true, &target) || (target & 0x80000000u)) {
    return false;
  }
  unsigned char dataEntry[16];
  if (!ReadAt(f, base + target, dataEntry, sizeof dataEntry)) return false;
  std::uint32_t dataRva = U32(dataEntry);
  std::uint32_t dataSize = U32(dataEntry + 4);

  // VS_VERSIONINFO: length, value length, type, the key "VS_VERSION_INFO" in
  // UTF-16 with its terminator, padding to 32 bits, then VS_FIXEDFILEINFO.
  constexpr std::uint32_t kFixedAt = 40;
  constexpr std::uint32_t kFixedSize = 52;
  unsigned char info[kFixedAt + kFixedSize];
  std::uint64_t infoOffset;
  if (dataSize < sizeof info || !RvaToOffset(image, dataRva, sizeof info, &infoOffset))
    return false;
  if (!ReadAt(f, infoOffset, info, sizeof info)) return false;
  static const char kKey[] = "VS_VERSION_INFO";
  for (std::size_t i = 0; i < sizeof kKey; ++i) {
    if (U16(info + 6 + 2 * i) != static_cast<unsigned char>(kKey[i])) return false;
  }
  if (U16(info + 2) < kFixedSize || U32(info + kFixedAt) != kFixedInfoSignature) return false;
  version->ms = U32(info + kFixedAt + 8);
  version->ls = U32(info + kFixedAt + 12);
  return true;
}
