#pragma once
// Makes small Windows library files (PE format) with a version resource, as
// a resource compiler lays it out: a DOS header, the PE headers, one ".rsrc"
// section with the resource tree type -> name -> language -> data, and the
// VS_VERSIONINFO record with its VS_FIXEDFILEINFO.

#include <cstdint>
#include <string>
#include <vector>

struct PeFileSpec {
  bool pe32Plus = true;               // 64-bit optional header, else 32-bit
  std::uint32_t fileMs = 0x00010002;  // file version 1.2.3.4
  std::uint32_t fileLs = 0x00030004;
  std::uint32_t productMs = 0x00090009;  // product version 9.9.9.9
  std::uint32_t productLs = 0x00090009;
  std::uint32_t resourceType = 16;  // RT_VERSION; another type: no version
  bool withResources = true;        // resource data directory set
};

std::vector<unsigned char> MakePeFile(const PeFileSpec& spec);

bool WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes);
