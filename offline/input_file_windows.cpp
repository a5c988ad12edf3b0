/*
 * Opens a disk file for reading through the Win32 API and keeps its handle as an integer, with -1
 * meaning closed. Open has to succeed before the reads, size queries and seeks, which share the
 * handle's single file position. Failed opens and reads put the system's text in reason; a failed
 * size query or seek shows only in the return value.
 */
#include "offline/input_file.h"

#include <windows.h>

namespace {

std::string SystemReason(DWORD code) {
  char text[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                           0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) text[--n] = '\0';
  return n > 0 ? std::string(text) : "error " + std::to_string(code);
}

}  // namespace

bool OpenInputFile(const std::string& path, InputFile& file, std::string& reason) {
  // A folder cannot be opened without FILE_FLAG_BACKUP_SEMANTICS; a pipe
  // or a device opens, and is refused by its type.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    reason = SystemReason(GetLastError());
    return false;
  }
  const DWORD type = GetFileType(h);
  if (type != FILE_TYPE_DISK) {
    reason = type == FILE_TYPE_PIPE ? "not a regular file (a pipe)" : "not a regular file (a device)";
    CloseHandle(h);
    return false;
  }
  file.handle = reinterpret_cast<std::intptr_t>(h);
  return true;
}

long long ReadInputFile(InputFile& file, void* to, std::size_t bytes, std::string& reason) {
  DWORD got = 0;
  // ReadFile takes a 32-bit count, so one call asks for at most 1 GiB: a 3 GiB request needs at
  // least three calls. The caller has to go by the returned count, where 0 for a nonzero request
  // is the end of the file.
  const DWORD want = bytes > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes);
  if (!ReadFile(reinterpret_cast<HANDLE>(file.handle), to, want, &got, nullptr)) {
    reason = SystemReason(GetLastError());
    return -1;
  }
  return got;
}

long long InputFileSize(InputFile& file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(file.handle), &size)) return -1;
  return static_cast<long long>(size.QuadPart);
}

bool SeekInputFile(InputFile& file, std::uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(reinterpret_cast<HANDLE>(file.handle), to, nullptr, FILE_BEGIN) != 0;
}

void CloseInputFile(InputFile& file) {
  // Closing twice is harmless, since the first close leaves -1 behind.
  if (file.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(file.handle));
  file.handle = -1;
}
