#pragma once
// The few process-wide facts and calls that differ between platforms. One
// source file per platform implements them (platform_linux.cpp,
// platform_windows.cpp).

#include <cstdio>
#include <string>

// The separator of path components on this platform ('\\' on Windows).
extern const char kPathSeparator;

// Seconds on the system's monotonic high-resolution clock. Every time stamp
// of the program (audio packets, camera frames, the loop's pacing) is on it.
// Callable from any thread.
double NowSeconds();

// Full path of the folder that holds the running program, without a trailing
// separator. A path without any separator is returned whole.
std::string ProgramDirectory();

// The text before the last '\\' or '/' of path; the whole path when it holds
// no separator.
std::string FolderOfPath(const std::string& path);

// The text after the last '\\' or '/' of path (the file's name without its
// folder); the whole path when it holds no separator.
std::string FileNameOfPath(const std::string& path);

// Local wall-clock time, split up.
struct LocalTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;   // 0..23
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};
LocalTime ReadLocalTime();

// Creates one folder level. Returns false when it could not be made (an
// existing folder also returns false; callers that only need it to exist
// ignore the result).
bool MakeFolder(const std::string& path);

// True when something (file or folder) exists at path.
bool PathExists(const std::string& path);

// Creates path as a new file open for writing, and fails when anything
// already exists there (errno EEXIST): a file of another run or another
// program instance is never emptied. text selects text mode (CR LF line ends
// on Windows). nullptr on failure, with errno set.
std::FILE* OpenNewFile(const std::string& path, bool text);

// Renames the file from to to, and fails when anything exists at to (errno
// EEXIST) instead of replacing it. On failure errno says why.
bool RenameNoReplace(const std::string& from, const std::string& to);

// Makes the system write the file's content and size to the disk before it
// returns, so that a power cut after it cannot leave the file shorter than it
// was (fsync; FlushFileBuffers on Windows). The file is opened for it anew,
// so it works for files a library wrote and closed. False with errno set
// when the file could not be opened or flushed.
bool FlushFileToDisk(const std::string& path);

// The same for a folder's entries: after renames in it, so that the new
// names survive a power cut (fsync of the folder on Linux; on Windows the
// file system's journal keeps them, and this only checks the folder is
// there). False with errno set on failure.
bool FlushFolderToDisk(const std::string& folder);

// Process set-up that differs by platform: console output as UTF-8 and
// per-monitor DPI awareness on Windows; on Linux, writes to a console pipe
// whose reader ended fail instead of ending the program (SIGPIPE ignored).
void PrepareConsoleAndProcess();

// Puts the calling thread below normal scheduling priority, for background
// work (a save job) that should leave the processor to the live loop when
// both want it; on an idle processor it runs as fast as before. Linux: the
// idle scheduling policy (and nice 10); Windows: below normal. On a machine
// whose cores other programs keep busy such work waits for them. Each thread
// of such work calls it for itself. Returns false when the system refused;
// the thread then runs on as before.
bool LowerThreadPriority();
