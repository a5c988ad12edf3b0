#include "diag/log.h"

#include <cstdarg>
#include <mutex>

#include "diag/format_into.h"
#include "diag/output_folders.h"
#include "diag/platform.h"
#include "diag/stamps.h"

std::string LogFolder;
std::FILE* LogFile = nullptr;

namespace {

std::mutex LogMutex;       // serialises one line to both outputs
std::string LogPathOpened;  // guarded by LogMutex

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
  if (LogFile != nullptr) {
    std::fwrite(line, 1, static_cast<std::size_t>(n), LogFile);
    std::fflush(LogFile);
  }
}

void LogOpen() {
  const OutputFolders folders = ProgramOutputFolders();
  const std::string folder = folders.logs;
  MakeFolderPath(folder);
  char fileStamp[64];
  FormatFileStamp(ReadLocalTime(), fileStamp);
  std::string path = folder + kPathSeparator + fileStamp + ".log";
  std::FILE* file = std::fopen(path.c_str(), "w");
  {
    std::lock_guard<std::mutex> lock(LogMutex);
    LogFolder = folder;
    LogFile = file;
    LogPathOpened = file != nullptr ? path : std::string();
  }
  if (folders.besideProgram) {
    LogPrint("log file: %s", path.c_str());
  } else {
    // Away from the program, the first line also says where clips go.
    LogPrint("log file: %s (recordings: %s)", path.c_str(), folders.recordings.c_str());
  }
}

void LogClose() {
  std::lock_guard<std::mutex> lock(LogMutex);
  if (LogFile != nullptr) {
    std::fclose(LogFile);
    LogFile = nullptr;
  }
}

std::string LogFilePath() {
  std::lock_guard<std::mutex> lock(LogMutex);
  return LogPathOpened;
}
