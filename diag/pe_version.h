#pragma once
// The file version of a Windows program or library file (PE format), read
// from the file itself: the fixed version information of its version
// resource, the record that Windows shows as "File version". Lets the system
// report name the versions of the Windows library files on a system that has
// no version API.

#include <cstdint>
#include <string>

// The two 32-bit words of a file version: 1.2.3.4 is ms = 0x00010002,
// ls = 0x00030004.
struct PeVersion {
  std::uint32_t ms = 0;
  std::uint32_t ls = 0;
};

// Reads the fixed file version of the PE file at path. Returns false when the
// file is missing or unreadable, is not a PE file, or has no version resource
// (or a damaged one). Callable from any thread.
bool ReadPeFileVersion(const std::string& path, PeVersion* version);
