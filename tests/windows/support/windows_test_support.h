#pragma once
// Helpers of the Windows test programs (cross-built with mingw-w64 and run
// under Wine by the Linux test suite, or run natively on Windows).
//
// Every test program has its own main (windows_test_main.cpp): run with
// "--child NAME ARGS..." it runs the child registered under NAME and ends with
// its exit code; otherwise it runs its GoogleTest cases. Tests that need a
// fresh process (its own console, a crash) start the program again as such a
// child with RunChild.

#include <string>

// A child entry point: gets the arguments after its name, returns the exit
// code of the child process.
using ChildMain = int (*)(int argc, char** argv);

// Registers a child under name; called from static initialisers (see
// TAVRISK_CHILD). Returns true so that it can initialise a static.
bool RegisterChild(const char* name, ChildMain run);

// Runs the registered child; -1 (and a message on stderr) when none is
// registered under name.
int RunRegisteredChild(const char* name, int argc, char** argv);

// Defines and registers a child:  TAVRISK_CHILD(Name) { ...; return code; }
#define TAVRISK_CHILD(name)                                                        \
  static int name##Child(int argc, char** argv);                                   \
  static const bool name##ChildRegistered = RegisterChild(#name, &name##Child);    \
  static int name##Child([[maybe_unused]] int argc, [[maybe_unused]] char** argv)

// Starts this program again as "--child NAME ARGS" with the given process
// creation flags (for example CREATE_NO_WINDOW: a console without a window)
// and waits up to timeoutMs. Returns the child's exit code, or -1 when it
// could not be started or did not end in time (it is then killed); *error,
// when given, says why.
long RunChild(const std::string& nameAndArgs, unsigned long creationFlags, unsigned long timeoutMs,
              std::string* error = nullptr);

// How RunChildProgram starts a child.
struct ChildOptions {
  unsigned long creationFlags = 0;  // e.g. CREATE_NO_WINDOW
  unsigned long timeoutMs = 60000;
  std::string currentFolder;        // the child's current folder; this one's when empty
  // The child writes to this program's standard output and error (rather
  // than to a console of its own, which is slow under Wine).
  bool shareOutput = false;
};

// As RunChild, but runs program (a copy of this test program, see
// CopySelfInto) instead of this program's own file.
long RunChildProgram(const std::string& program, const std::string& nameAndArgs,
                     const ChildOptions& options, std::string* error = nullptr);

// Copies this test program into folder as fileName, so that what it puts
// beside itself (its logs folder) lands there and the files there are the
// ones it finds beside itself. Returns the copy's full path, or "" on failure.
std::string CopySelfInto(const std::string& folder, const std::string& fileName);

// The whole content of a file, read in binary mode (so CR LF stays visible);
// "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// A fresh, empty folder "tmp\<name>" beside the test program (removed with
// its files first, when it exists). Returns its full path.
std::string FreshTestFolder(const std::string& name);

// True when the program runs under Wine rather than on Windows itself.
bool RunningUnderWine();
