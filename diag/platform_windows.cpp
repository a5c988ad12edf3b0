// Windows side of the process helpers.
#include <windows.h>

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
