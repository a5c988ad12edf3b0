#pragma once
// Runs the real tavrisk program in a folder of its own: the binary is copied
// into a fresh temporary folder, so its logs/ and recordings/ land there and
// nowhere else.

#include <string>
#include <vector>

struct ProgramRun {
  std::string folder;    // where the copy of the program ran
  int exitCode = -1;     // when it exited normally
  int signal = 0;        // when a signal ended it
  bool timedOut = false;
  std::string output;    // standard output and standard error
};

// A new empty folder below the test build's tmp folder.
std::string MakeTempFolder(const std::string& name);

// Copies the program into a fresh folder and runs it with args. extraEnv
// holds "NAME=value" entries added to the environment.
ProgramRun RunTavrisk(const std::vector<std::string>& args, double timeoutSeconds = 120.0,
                      const std::vector<std::string>& extraEnv = {});

// The same in an existing folder that already holds a copy of the program.
ProgramRun RunTavriskIn(const std::string& folder, const std::vector<std::string>& args,
                        double timeoutSeconds = 120.0, const std::vector<std::string>& extraEnv = {});

// The same, split in two: start the program (a copy already in folder) and
// wait for it later, e.g. while the test sends it keys. StartTavriskIn returns
// the child's process id, or -1.
int StartTavriskIn(const std::string& folder, const std::vector<std::string>& args,
                   const std::vector<std::string>& extraEnv = {});
ProgramRun WaitTavrisk(const std::string& folder, int pid, double timeoutSeconds = 120.0);

// As StartTavriskIn, for any command (command[0] is the program's path, e.g.
// Wine's loader with the Windows program after it), run in folder with its
// output into folder/output.txt; wait for it with WaitTavrisk.
int StartCommandIn(const std::string& folder, const std::vector<std::string>& command,
                   const std::vector<std::string>& extraEnv = {});

// A fresh folder holding a copy of the program.
std::string PrepareProgramFolder();

// Paths of the files in folder whose names start with prefix and end with
// suffix, sorted.
std::vector<std::string> ListFiles(const std::string& folder, const std::string& prefix,
                                   const std::string& suffix);

// The whole content of a file ("" when it cannot be read).
std::string ReadWholeFile(const std::string& path);

// The text of the one log file of a run (logs/*.log), "" when there is none.
std::string ReadRunLog(const ProgramRun& run);

// The lines of a text, without their time stamps when they carry one and
// without the CR of a CR LF line end (a Windows program's log).
std::vector<std::string> LogMessages(const std::string& text);
// The same for the lines that carry a time stamp only: the program's own
// lines of a console output, without what libraries or the sanitizers'
// reports wrote between and after them.
std::vector<std::string> StampedMessages(const std::string& text);

// What a shell command prints on standard output, byte for byte.
std::string Shell(const std::string& command);

// A shell command's exit code (-1 when it did not exit) and what it printed
// on standard output and standard error, together in their order.
struct CommandRun {
  int exitCode = -1;
  std::string output;
};
CommandRun RunCommand(const std::string& command);

// The index of the first line at or after `from` that starts with prefix,
// or -1.
int Find(const std::vector<std::string>& lines, const std::string& prefix, int from = 0);

// How many lines in [from, to) start with prefix (to -1: the end).
int CountStarting(const std::vector<std::string>& lines, const std::string& prefix, int from = 0, int to = -1);

// Waits up to timeoutSeconds for the log of a program running in folder
// (folder/logs/*.log) to hold a line that starts with prefix (time stamp
// removed). False when none came.
bool WaitForLogLine(const std::string& folder, const std::string& prefix, double timeoutSeconds);

// Waits up to timeoutSeconds until the signal sent to process pid is no
// longer pending (/proc/<pid>/status): one of its threads has taken it, so
// that the next one sent is a signal of its own rather than merged with
// it. False when it stayed pending or the process is gone.
bool WaitForSignalTaken(int pid, int signal, double timeoutSeconds);

// A stop request sent to a run: a signal, `count` times (the second once the
// first is taken); after one, the run ends with exitCode (128 + the signal).
struct StopSignal {
  int signal;
  const char* name;  // "SIGINT" ...
  int count;
  int exitCode;
};

// SIGINT, SIGTERM and SIGHUP once each, then `twice` two times.
std::vector<StopSignal> StopSignals(int twice);

// Sends s's signals to the run of pid in folder and waits for its end. A
// second signal that could not be sent apart from the first fails the test.
ProgramRun InterruptTavrisk(const std::string& folder, int pid, const StopSignal& s);

// A run stopped by one signal: it ended with the signal's exit code, and
// its log's and its console's last lines say "interrupted by <name>".
void ExpectInterruptedBy(const ProgramRun& run, const StopSignal& s);
