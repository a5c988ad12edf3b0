#pragma once
// The crash handler: when the process crashes it writes a dump file
// "crash_<stamp>.dmp" into the logs folder and one CRASH line into the open
// log file, then leaves the crash to the system, which ends the process.
//
// One source file per platform implements InstallCrashHandler: on Windows the
// unhandled-exception filter with a minidump (crash_handler_windows.cpp); on
// Linux handlers for the fatal signals on an alternate stack, with a text
// dump (crash_handler_linux.cpp). The builders below are shared by both.

#include "diag/platform.h"
#include "diag/safe_text.h"

// Installs the handler for the rest of the run; it is never removed. Takes
// the logs folder from LogFolder as it is now, and reads LogFile when a crash
// happens: no CRASH line once LogClose has run, the dump all the same.
// Requires: LogOpen has run. Call once, on the main thread, before any other
// thread is started.
void InstallCrashHandler();

// What a thread started by StartThread (diag/thread_start.h) set up for the
// crash handler, to be undone when its body returns.
struct ThreadCrashStack {
  void* memory = nullptr;  // the thread's alternate signal stack (Linux), or none
  unsigned long size = 0;
  void* previous = nullptr;  // the alternate stack the thread had before, if any
  unsigned long previousSize = 0;
  int previousFlags = 0;
};

// Called first on every thread the program starts. On Linux it gives the
// thread an alternate signal stack of its own (a stack overflow leaves the
// handler no room on the thread's stack); on Windows the filter writes the
// dump from a helper thread and nothing is needed. A thread that cannot get
// one runs on without it.
ThreadCrashStack EnterCrashHandledThread();
// Called last on such a thread: restores what the thread had before and
// frees the stack.
void LeaveCrashHandledThread(ThreadCrashStack& stack);

// Appends the dump path: folder, the path separator, "crash_", the file stamp
// of t, then "_<number>" when number > 1, ".dmp". The handlers create the dump
// exclusively and take the next number while a name is taken, so a dump of
// another crash in the same second is never replaced. Async-signal-safe.
void AppendCrashDumpPath(SafeText& out, const char* folder, const LocalTime& t, int number = 1);

// How many numbered dump names the handlers try before they give up.
constexpr int kCrashDumpNames = 100;

// Appends the whole CRASH line, line end included:
//   "<log stamp of t>  CRASH: exception 0x%08lX at %p, thread %lu, dump %s\n"
// with the code as eight (or more) upper-case hexadecimal digits and the
// address as all the digits of a pointer (16 on a 64-bit system), upper case
// and without prefix, as the Windows C library prints %p. Async-signal-safe.
void AppendCrashLine(SafeText& out, const LocalTime& t, unsigned long code, const void* address,
                     unsigned long thread, const char* dumpPath);

// For the end-to-end tests of a built program, which cannot reach inside it:
// when the environment variable TAVRISK_TEST_CRASH is "access" the call
// writes through a null pointer, when it is "terminate" it calls
// std::terminate; otherwise it does nothing.
void CrashIfTestAsks();
