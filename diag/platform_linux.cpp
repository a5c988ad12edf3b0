// Linux (and other POSIX) side of the process helpers.
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "diag/platform.h"

const char kPathSeparator = '/';

double NowSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string ProgramDirectory() {
  char path[260];
  std::memset(path, 0, sizeof path);
  // Like the Windows call, a longer path is cut to the buffer.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) path[0] = '\0';
  return FolderOfPath(path);
}

LocalTime ReadLocalTime() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  time_t seconds = tv.tv_sec;
  tm parts;
  localtime_r(&seconds, &parts);
  LocalTime t;
  t.year = parts.tm_year + 1900;
  t.month = parts.tm_mon + 1;
  t.day = parts.tm_mday;
  t.hour = parts.tm_hour;
  t.minute = parts.tm_min;
  t.second = parts.tm_sec;
  t.millisecond = static_cast<int>(tv.tv_usec / 1000);
  return t;
}

bool MakeFolder(const std::string& path) { return mkdir(path.c_str(), 0777) == 0; }

bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void PrepareConsoleAndProcess() {}
