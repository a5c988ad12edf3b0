// Windows side of the crash handler: an unhandled-exception filter that
// writes a minidump (MiniDumpWriteDump) into the logs folder and the CRASH
// line into the open log file, then hands the exception on to the system's
// default handling, which ends the process.
//
// The filter formats nothing with the C library and allocates nothing: the
// folder is copied at install time, the texts are built with SafeText in
// static buffers.
#include <windows.h>

#include <dbghelp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "diag/crash_handler.h"
#include "diag/log.h"
#include "diag/platform.h"

namespace {

// Written by InstallCrashHandler before any other thread starts; read by the
// filter only.
char CrashFolder[MAX_PATH + 1];

// Only the first crashing thread gets past this gate and uses the buffers
// below; a second one waits for the first to end the process.
std::atomic<bool> Crashing(false);
char DumpPath[sizeof CrashFolder + 64];
char Line[sizeof DumpPath + 160];

// How long a second crashing thread waits, and how long the filter waits for
// the thread that records a stack overflow, before it lets the crash go on.
constexpr DWORD kSecondCrashWaitMs = 10000;
constexpr DWORD kRecordThreadWaitMs = 60000;
constexpr SIZE_T kRecordThreadStack = 1 << 20;

// One crash: the crashing thread and what the system handed the filter.
struct Crash {
  DWORD threadId;
  EXCEPTION_POINTERS* pointers;
};

// Writes the dump and the CRASH line of one crash.
void Record(const Crash& crash) {
  const EXCEPTION_RECORD* record =
      crash.pointers != nullptr ? crash.pointers->ExceptionRecord : nullptr;

  // Write access only, no sharing, created as a new file: a dump of another
  // crash of the same second keeps its name, and this one takes the next.
  const LocalTime when = ReadLocalTime();
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int n = 1; n <= kCrashDumpNames && file == INVALID_HANDLE_VALUE; ++n) {
    SafeText path(DumpPath);
    AppendCrashDumpPath(path, CrashFolder, when, n);
    file = CreateFileA(DumpPath, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file != INVALID_HANDLE_VALUE) {
    MINIDUMP_EXCEPTION_INFORMATION info;
    info.ThreadId = crash.threadId;
    info.ExceptionPointers = crash.pointers;
    info.ClientPointers = FALSE;  // the pointers belong to this process
    // The result is not looked at: whatever the writer left stays in the
    // file.
    MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &info,
                      nullptr, nullptr);
    CloseHandle(file);
  }

  // No lock: the crashed thread may hold the log's. LogPrint writes each
  // line with one call, as this does, so lines stay whole.
  std::FILE* log = LogFile;
  if (log != nullptr) {
    SafeText line(Line);
    AppendCrashLine(line, ReadLocalTime(),
                    static_cast<unsigned long>(record != nullptr ? record->ExceptionCode : 0),
                    record != nullptr ? record->ExceptionAddress : nullptr,
                    static_cast<unsigned long>(crash.threadId), DumpPath);
    std::fwrite(line.c_str(), 1, line.size(), log);
    std::fflush(log);
  }
}

DWORD WINAPI RecordThread(void* argument) {
  Record(*static_cast<const Crash*>(argument));
  return 0;
}

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* pointers) {
  if (Crashing.exchange(true)) {
    Sleep(kSecondCrashWaitMs);
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const Crash crash = {GetCurrentThreadId(), pointers};
  const EXCEPTION_RECORD* record = pointers != nullptr ? pointers->ExceptionRecord : nullptr;
  // After a stack overflow this thread has only the last pages of its stack
  // left, far too little for the dump writer: a thread of its own does the
  // work then, while this one waits. Should that thread not start, it is
  // tried here all the same.
  HANDLE helper = nullptr;
  if (record != nullptr && record->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
    helper = CreateThread(nullptr, kRecordThreadStack, RecordThread,
                          const_cast<Crash*>(&crash), 0, nullptr);
  }
  if (helper != nullptr) {
    WaitForSingleObject(helper, kRecordThreadWaitMs);
    CloseHandle(helper);
  } else {
    Record(crash);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

// std::terminate (an exception nobody caught, a throwing destructor) ends
// the process through abort, which the C runtime does without an exception
// of the system's: the filter would never see it, and the program would
// vanish with exit code 3 and no word in the log. Raised as a fatal
// application exit, it takes the filter's way: dump, CRASH line, end.
constexpr DWORD kTerminateCode = 0x40000015;  // STATUS_FATAL_APP_EXIT

[[noreturn]] void OnTerminate() {
  RaiseException(kTerminateCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  std::abort();  // only when the filter let it go on
}

}  // namespace

void InstallCrashHandler() {
  SafeText folder(CrashFolder);
  folder.Text(LogFolder.c_str());
  SetUnhandledExceptionFilter(CrashFilter);
  std::set_terminate(OnTerminate);
}

// The filter writes the dump from a helper thread with a stack of its own,
// so a thread whose stack overflowed needs nothing prepared.
ThreadCrashStack EnterCrashHandledThread() { return ThreadCrashStack(); }

void LeaveCrashHandledThread(ThreadCrashStack&) {}
