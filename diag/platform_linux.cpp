// Linux (and other POSIX) side of the process helpers.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "diag/platform.h"

const char kPathSeparator = '/';

double NowSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string ProgramDirectory() {
  // The whole path, however deep the install: a cut path would put logs and
  // recordings into some parent folder. readlink does not say how long the
  // link is, so the buffer grows until the path fits.
  std::vector<char> path(512);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return FolderOfPath("");
    if (static_cast<std::size_t>(n) < path.size()) {
      return FolderOfPath(std::string(path.data(), static_cast<std::size_t>(n)));
    }
    if (path.size() >= (std::size_t(1) << 20)) return FolderOfPath("");
    path.resize(path.size() * 2);
  }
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

std::FILE* OpenNewFile(const std::string& path, bool /*text*/) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    const int error = errno;
    close(fd);
    unlink(path.c_str());
    errno = error;
  }
  return file;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: a hard link also fails on
  // an existing name; then the old name goes.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  unlink(from.c_str());
  return true;
}

namespace {

bool FlushOpened(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = fsync(fd) == 0;
  const int error = errno;
  close(fd);
  errno = error;
  return flushed;
}

}  // namespace

bool FlushFileToDisk(const std::string& path) { return FlushOpened(path, O_RDONLY); }

bool FlushFolderToDisk(const std::string& folder) {
  return FlushOpened(folder, O_RDONLY | O_DIRECTORY);
}

void PrepareConsoleAndProcess() {
  // A console that goes away (the reader of a pipe ended) must not end the
  // program at its next line: such writes fail quietly, and the log file
  // keeps everything.
  signal(SIGPIPE, SIG_IGN);
}

bool LowerThreadPriority() {
  // On Linux a nice value and a scheduling policy belong to one thread, named
  // by its thread id. Nice 10 alone still shares a core with the live loop in
  // proportion (about a tenth), and the loop, woken from its wait for the
  // window, often waits for the end of the background thread's slice: a save
  // slowed the loop's turns by a fifth. The idle policy gives the core to any
  // normal thread as soon as it wants it, the way a below-normal thread
  // yields on Windows. The nice value stays as the fallback where the idle
  // policy is refused, and shows in the system's process lists.
  constexpr int kBackgroundNice = 10;
  const id_t thread = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, thread);
  const bool niced = (errno == 0 && nice >= kBackgroundNice) ||
                     setpriority(PRIO_PROCESS, thread, kBackgroundNice) == 0;
  if (sched_getscheduler(static_cast<pid_t>(thread)) == SCHED_IDLE) return true;
  sched_param none{};
  none.sched_priority = 0;
  return sched_setscheduler(static_cast<pid_t>(thread), SCHED_IDLE, &none) == 0 || niced;
}
