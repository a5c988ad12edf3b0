// Windows side of the process helpers.
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstring>

#include "diag/platform.h"

const char kPathSeparator = '\\';

namespace {

// Counts per second of the performance counter. It is fixed at boot, so it
// is read once; the function-local static makes that first read safe when
// several threads ask for the time at once.
double CounterFrequency() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);  // cannot fail from Windows XP on
    return static_cast<double>(f.QuadPart);
  }();
  return frequency;
}

}  // namespace

double NowSeconds() {
  const double frequency = CounterFrequency();
  LARGE_INTEGER count;
  QueryPerformanceCounter(&count);
  return static_cast<double>(count.QuadPart) / frequency;
}

std::string ProgramDirectory() {
  char path[260];
  std::memset(path, 0, sizeof path);
  // A longer path is cut to the buffer, and older systems then leave it
  // unterminated: take only the characters the call reports.
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return FolderOfPath(std::string(path, n < sizeof path ? n : sizeof path));
}

LocalTime ReadLocalTime() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  LocalTime t;
  t.year = now.wYear;
  t.month = now.wMonth;
  t.day = now.wDay;
  t.hour = now.wHour;
  t.minute = now.wMinute;
  t.second = now.wSecond;
  t.millisecond = now.wMilliseconds;
  return t;
}

bool MakeFolder(const std::string& path) { return CreateDirectoryA(path.c_str(), nullptr) != 0; }

bool PathExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::FILE* OpenNewFile(const std::string& path, bool text) {
  const int mode = text ? _O_TEXT : _O_BINARY;
  const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_NOINHERIT | mode,
                       _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* file = _fdopen(fd, text ? "w" : "wb");
  if (file == nullptr) {
    const int error = errno;
    _close(fd);
    _unlink(path.c_str());
    errno = error;
  }
  return file;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails on an existing name.
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0) return true;
  switch (GetLastError()) {
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      errno = EACCES;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    default:
      errno = EIO;
      break;
  }
  return false;
}

bool FlushFileToDisk(const std::string& path) {
  // FlushFileBuffers needs a handle with write access; OPEN_EXISTING leaves
  // the content as it is.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
    return false;
  }
  const bool flushed = FlushFileBuffers(file) != 0;
  CloseHandle(file);
  if (!flushed) errno = EIO;
  return flushed;
}

bool FlushFolderToDisk(const std::string& folder) {
  const DWORD attributes = GetFileAttributesA(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    errno = ENOENT;
    return false;
  }
  return true;
}

void PrepareConsoleAndProcess() {
  // Fails harmlessly when the process has no console (output to a pipe).
  SetConsoleOutputCP(65001);

  // Per-monitor DPI awareness v2 exists from Windows 10 1703 on. Looking the
  // call up at run time lets the program start on older systems and on Wine
  // versions without it; a refused context is ignored the same way.
  HMODULE user32 = LoadLibraryA("user32.dll");
  if (user32 == nullptr) return;
  FARPROC found = GetProcAddress(user32, "SetProcessDpiAwarenessContext");
  if (found == nullptr) return;
  // Through void(*)() because that cast is the one the compiler accepts
  // between unrelated function types without a warning.
  auto setContext = reinterpret_cast<decltype(&SetProcessDpiAwarenessContext)>(
      reinterpret_cast<void (*)()>(found));
  setContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // user32 stays loaded: the live view's window needs it anyway.
}

bool LowerThreadPriority() {
  return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL) != 0;
}
