/*
 * Builds a 1024-byte PE image in memory by writing fields at fixed offsets into a zeroed buffer.
 * The headers fill the first 0x200 bytes and the resource section the rest. The spec chooses the
 * 32-bit or 64-bit layout, the versions and the resource type, and WriteBytes puts the result on
 * disk.
 */
#include "support/pe_file.h"

#include <fstream>

namespace {

// Stores the low byte first, as PE files do, whatever the host's byte order. The caller must keep
// at + 1 inside the buffer.
void Put16(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<unsigned char>(v);
  b[at + 1] = static_cast<unsigned char>(v >> 8);
}

void Put32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v & 0xffff);
  Put16(b, at + 2, v >> 16);
}

}  // namespace

std::vector<unsigned char> MakePeFile(const PeFileSpec& spec) {
  const std::uint32_t peAt = 0x80;
  // 112 or 96 bytes of fixed fields, followed by 16 data directories of 8 bytes each.
  const std::uint32_t optionalSize = spec.pe32Plus ? 240 : 224;
  // 24 is the 4-byte signature plus the 20-byte file header. In the 64-bit layout the table starts
  // at 0x188 and its single 40-byte entry ends at 0x1b0, below rawAt.
  const std::uint32_t sectionTable = peAt + 24 + optionalSize;
  const std::uint32_t rawAt = 0x200;
  const std::uint32_t sectionRva = 0x3000;
  const std::uint32_t rawSize = 0x200;
  // Fields not written below stay zero.
  std::vector<unsigned char> b(rawAt + rawSize, 0);

  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3c, peAt);
  b[peAt] = 'P';
  b[peAt + 1] = 'E';
  Put16(b, peAt + 4, spec.pe32Plus ? 0x8664 : 0x14c);  // machine
  Put16(b, peAt + 6, 1);                               // one section
  Put16(b, peAt + 20, optionalSize);
  Put16(b, peAt + 22, 0x2022);  // executable, large addresses, DLL
  const std::uint32_t opt = peAt + 24;
  Put16(b, opt, spec.pe32Plus ? 0x20b : 0x10b);
  const std::uint32_t countAt = opt + (spec.pe32Plus ? 108 : 92);
  Put32(b, countAt, 16);
  if (spec.withResources) {
    // The directories begin right after the 4-byte count; index 2 is the resource directory, given
    // as address and then size.
    Put32(b, countAt + 4 + 2 * 8, sectionRva);
    Put32(b, countAt + 4 + 2 * 8 + 4, 0x100);
  }
  const char name[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
  for (int i = 0; i < 8; ++i) b[sectionTable + i] = static_cast<unsigned char>(name[i]);
  Put32(b, sectionTable + 8, 0x100);  // virtual size
  Put32(b, sectionTable + 12, sectionRva);
  Put32(b, sectionTable + 16, rawSize);
  Put32(b, sectionTable + 20, rawAt);
  Put32(b, sectionTable + 36, 0x40000040);  // initialised data, readable

  // Resource tree at the start of the section: one id entry per level.
  const std::uint32_t r = rawAt;
  // A directory header is 16 bytes with its count of id entries at offset 14, so the first entry
  // follows at 16.
  Put16(b, r + 14, 1);
  Put32(b, r + 16, spec.resourceType);
  // The high bit says that the entry leads to another directory; the remaining bits are an offset
  // from the start of the tree, not from the start of the file.
  Put32(b, r + 20, 0x80000000u | 0x18);
  Put16(b, r + 0x18 + 14, 1);
  Put32(b, r + 0x18 + 16, 1);  // VS_VERSION_INFO
  Put32(b, r + 0x18 + 20, 0x80000000u | 0x30);
  Put16(b, r + 0x30 + 14, 1);
  Put32(b, r + 0x30 + 16, 0x409);  // US English
  Put32(b, r + 0x30 + 20, 0x48);   // a data entry
  const std::uint32_t info = 0x60;
  // Unlike the offsets in the tree, a data entry holds an address in the loaded image: 0x3060
  // here, which the section table maps to file offset 0x260.
  Put32(b, r + 0x48, sectionRva + info);
  Put32(b, r + 0x48 + 4, 92);

  // VS_VERSIONINFO: length, value length, type (binary), key, padding,
  // VS_FIXEDFILEINFO.
  Put16(b, r + info, 92);
  Put16(b, r + info + 2, 52);
  Put16(b, r + info + 4, 0);
  const char key[] = "VS_VERSION_INFO";
  // sizeof counts the terminating zero, so 16 UTF-16 units are written.
  for (std::size_t i = 0; i < sizeof key; ++i) {
    Put16(b, r + info + 6 + 2 * static_cast<std::uint32_t>(i), static_cast<unsigned char>(key[i]));
  }
  // 6 bytes of lengths and type plus 32 of key make 38, padded to 40 for 4-byte alignment. With
  // the 52-byte fixed record this gives the total of 92.
  const std::uint32_t fixed = r + info + 40;
  Put32(b, fixed, 0xFEEF04BDu);
  Put32(b, fixed + 4, 0x00010000);
  Put32(b, fixed + 8, spec.fileMs);
  Put32(b, fixed + 12, spec.fileLs);
  Put32(b, fixed + 16, spec.productMs);
  Put32(b, fixed + 20, spec.productLs);
  Put32(b, fixed + 24, 0x3f);        // flags mask
  Put32(b, fixed + 32, 0x00040004);  // VOS_NT_WINDOWS32
  Put32(b, fixed + 36, 2);           // VFT_DLL
  return b;
}

bool WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}
