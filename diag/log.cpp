#include "diag/log.h"

#include <cerrno>
#include <cstdarg>
#include <mutex>

#include "diag/format_into.h"
#include "diag/new_file.h"
#include "diag/output_folders.h"
#include "diag/platform.h"
#include "diag/stamps.h"

std::string LogFolder;
std::FILE* LogFile = nullptr;

namespace {

std::mutex LogMutex;       // serialises one line to both outputs
std::string LogPathOpened;  // guarded by LogMutex
// Set when a write to the log file failed: the file is left as it is (its
// lines up to the failure are whole) and the log goes on in the console.
bool LogFileFailed = false;  // guarded by LogMutex

// Writes "<stamp>  <text>\n" to the console alone. Called with LogMutex held.
void ConsoleLine(const char* stamp, const char* text) {
  std::fprintf(stdout, "%s  %s\n", stamp, text);
}

}  // namespace

void LogPrint(const char* format, ...) {
  char message[1024];
  std::va_list args;
  va_start(args, format);
  if (FormatIntoBuffer(message, sizeof message, format, args) < 0) message[0] = '\0';
  va_end(args);

  std::lock_guard<std::mutex> lock(LogMutex);
  char stamp[64];
  FormatLogStamp(ReadLocalTime(), stamp);
  // One write call per output keeps lines whole, also against the crash
  // handler, which writes to the file without the lock.
  char line[64 + 2 + 1024 + 1];
  int n = FormatInto(line, "%s  %s\n", stamp, message);
  if (n <= 0) return;
  std::fwrite(line, 1, static_cast<std::size_t>(n), stdout);
  // Line by line also into a pipe or a file, which the C library would
  // otherwise fill in blocks of kilobytes.
  std::fflush(stdout);
  if (LogFile != nullptr && !LogFileFailed) {
    errno = 0;
    const bool written = std::fwrite(line, 1, static_cast<std::size_t>(n), LogFile) ==
                             static_cast<std::size_t>(n) &&
                         std::fflush(LogFile) == 0;
    if (!written) {
      LogFileFailed = true;
      const std::string text = "log file not written: " + LogPathOpened + " (" +
                               SystemReason(errno != 0 ? errno : ENOSPC) +
                               "), the log goes on in the console only";
      ConsoleLine(stamp, text.c_str());
    }
  }
}

void LogOpen() {
  const OutputFolders folders = ProgramOutputFolders();
  const std::string folder = folders.logs;
  MakeFolderPath(folder);
  char fileStamp[64];
  FormatFileStamp(ReadLocalTime(), fileStamp);
  // Another run of the same second has its own log: this one takes the
  // next free name rather than emptying that one.
  std::string path;
  std::FILE* file = CreateFreeFile(folder + kPathSeparator + fileStamp, ".log", true, path);
  const int error = errno;
  {
    std::lock_guard<std::mutex> lock(LogMutex);
    LogFolder = folder;
    LogFile = file;
    LogFileFailed = false;
    LogPathOpened = file != nullptr ? path : std::string();
  }
  if (folders.besideProgram) {
    LogPrint("log file: %s", path.c_str());
  } else {
    // Away from the program, the first line also says where clips go.
    LogPrint("log file: %s (recordings: %s)", path.c_str(), folders.recordings.c_str());
  }
  if (file == nullptr) {
    LogPrint("log file not created: %s (%s), the log goes on in the console only", path.c_str(),
             SystemReason(error).c_str());
  }
}

void LogClose() {
  std::lock_guard<std::mutex> lock(LogMutex);
  if (LogFile != nullptr) {
    errno = 0;
    const bool closed = std::fclose(LogFile) == 0;
    LogFile = nullptr;
    if (!closed && !LogFileFailed) {
      LogFileFailed = true;
      char stamp[64];
      FormatLogStamp(ReadLocalTime(), stamp);
      const std::string text = "log file not written: " + LogPathOpened + " (" +
                               SystemReason(errno != 0 ? errno : ENOSPC) + ")";
      ConsoleLine(stamp, text.c_str());
    }
  }
}

std::string LogFilePath() {
  std::lock_guard<std::mutex> lock(LogMutex);
  return LogPathOpened;
}
