#pragma once
// The log: one time-stamped line per event, on the console and in a file in
// the logs folder (beside the program, or the user's; diag/output_folders.h).
//
// Thread safety: LogPrint may be called from any thread at any time. LogOpen
// and LogClose run on the main thread while no other thread of ours runs.
// LogFile and LogFolder are written only by LogOpen and LogClose; the crash
// handler reads them without a lock.

#include <cstdio>
#include <string>

#include "diag/format_into.h"

// Full path of the logs folder; empty until LogOpen.
extern std::string LogFolder;
// The open log file, or nullptr before LogOpen, after a failed open and after
// LogClose.
extern std::FILE* LogFile;

// Sets LogFolder (ProgramOutputFolders().logs), creates it, creates
// "<stamp>.log" in it (or "<stamp>_2.log", ... when that name is taken:
// another run's log is never emptied) and logs "log file: <path>", followed
// by " (recordings: <folder>)" when the folders are the user's rather than
// beside the program. When the file cannot be created the log says so, with
// the reason, and goes on in the console only.
void LogOpen();

// printf-style. Formats into at most 1,023 bytes, then writes
// "<local time>  <message>\n" to standard output and, when open, to the log
// file, which is flushed. The first failed write or flush of the file is
// reported in the console ("log file not written: <path> (<reason>)"); the
// file is not written again in that run. The clock is read under the lock, so lines of all
// threads come out in time-stamp order.
void LogPrint(const char* format, ...) TAVRISK_PRINTF_FORMAT(1, 2);

// Closes the log file; later lines go to the console only. A failed close
// is reported in the console like a failed write.
void LogClose();

// The path of the current log file ("" when none was opened). For tests and
// for the demo script's summary.
std::string LogFilePath();
