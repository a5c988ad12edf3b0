/*
 * Starts programs as child processes in folders of their own and collects their exit state,
 * console output and log for the tests to check. RunTavrisk does it all in one call; a test that
 * must act while the program runs calls StartTavriskIn, then perhaps WaitForLogLine or
 * InterruptTavrisk, and ends with one wait that collects the process. The folder ties the steps
 * together: the child writes output.txt there, and the log is sought in its logs subfolder. The
 * remaining helpers pick messages out of those texts or run shell commands.
 */
#include "support/program_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#ifndef TAVRISK_PROGRAM
#define TAVRISK_PROGRAM ""  // a build without the program (Windows core build)
#endif

namespace {

// Creates each level in turn: "/a/b" tries "/a/" and then "/a/b/". Errors are ignored, since mkdir
// also fails for a level that already exists.
void MakeFolders(const std::string& path) {
  std::string partial;
  std::stringstream ss(path);
  std::string piece;
  while (std::getline(ss, piece, '/')) {
    if (piece.empty()) {
      partial += "/";
      continue;
    }
    partial += piece + "/";
    mkdir(partial.c_str(), 0777);
  }
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  if (!in || !out) return false;
  out << in.rdbuf();
  // The copy must be closed before it is started, because Linux refuses to execute a file that is
  // open for writing.
  out.close();
  return chmod(to.c_str(), 0755) == 0;
}

}  // namespace

std::string MakeTempFolder(const std::string& name) {
  static std::atomic<int> counter{0};
  std::string base = TAVRISK_TEST_TMP;
  MakeFolders(base);
  // The process id separates test processes running side by side and the counter separates calls
  // within one, as in "run_4120_0" and "run_4120_1".
  std::string path = base + "/" + name + "_" + std::to_string(getpid()) + "_" +
                     std::to_string(counter.fetch_add(1));
  // A process id can come round again, so a folder of the same name may be left from an earlier
  // run.
  std::string command = "rm -rf '" + path + "'";
  if (std::system(command.c_str()) != 0) return path;
  mkdir(path.c_str(), 0777);
  return path;
}

std::string PrepareProgramFolder() {
  std::string folder = MakeTempFolder("run");
  CopyFile(TAVRISK_PROGRAM, folder + "/tavrisk");
  return folder;
}

ProgramRun RunTavrisk(const std::vector<std::string>& args, double timeoutSeconds,
                      const std::vector<std::string>& extraEnv) {
  return RunTavriskIn(PrepareProgramFolder(), args, timeoutSeconds, extraEnv);
}

ProgramRun RunTavriskIn(const std::string& folder, const std::vector<std::string>& args,
                        double timeoutSeconds, const std::vector<std::string>& extraEnv) {
  return WaitTavrisk(folder, StartTavriskIn(folder, args, extraEnv), timeoutSeconds);
}

int StartTavriskIn(const std::string& folder, const std::vector<std::string>& args,
                   const std::vector<std::string>& extraEnv) {
  std::vector<std::string> command = {folder + "/tavrisk"};
  command.insert(command.end(), args.begin(), args.end());
  return StartCommandIn(folder, command, extraEnv);
}

int StartCommandIn(const std::string& folder, const std::vector<std::string>& command,
                   const std::vector<std::string>& extraEnv) {
  if (command.empty()) return -1;
  const std::string outPath = folder + "/output.txt";
  const std::string& program = command[0];
  // putenv takes a pointer to writable characters and keeps it, so the child needs its own
  // non-const strings that live until exec. Each has the form "NAME=value".
  std::vector<std::string> env = extraEnv;
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    for (std::string& e : env) putenv(&e[0]);
    // Exit code 126 means the folder could not be entered, 127 that the program could not be
    // executed. As execv comes after chdir, a relative program path is looked up from inside
    // folder.
    if (chdir(folder.c_str()) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // When fork fails this is -1, which WaitTavrisk turns into a message instead of waiting.
  return static_cast<int>(pid);
}

ProgramRun WaitTavrisk(const std::string& folder, int pid, double timeoutSeconds) {
  ProgramRun run;
  run.folder = folder;
  if (pid <= 0) {
    run.output = "the program could not be started";
    return run;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      run.timedOut = true;
      kill(pid, SIGKILL);
      // Waits for the killed process to end, so that it is collected and status is set before it
      // is read below.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A process ends either by exiting or by a signal, so at most one of these two fields is set and
  // the other keeps its initial value.
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.output = ReadWholeFile(folder + "/output.txt");
  return run;
}

std::vector<std::string> ListFiles(const std::string& folder, const std::string& prefix,
                                   const std::string& suffix) {
  std::vector<std::string> result;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return result;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      result.push_back(folder + "/" + name);
    }
  }
  closedir(dir);
  // readdir gives names in no fixed order. ReadRunLog relies on this sort when it takes the last
  // path.
  std::sort(result.begin(), result.end());
  return result;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ReadRunLog(const ProgramRun& run) {
  // With several logs, the one whose name sorts last is read. Without any log, the result is
  // empty, just as for an empty log.
  std::vector<std::string> logs = ListFiles(run.folder + "/logs", "", ".log");
  return logs.empty() ? std::string() : ReadWholeFile(logs.back());
}

namespace {

// Cuts the time stamp off each line. The stamp fills positions 0 to 22 and two spaces follow, so
// the message starts at 25; a line of exactly 25 characters gives an empty message. stampedOnly
// decides whether lines without a stamp are dropped or kept whole.
std::vector<std::string> Messages(const std::string& text, bool stampedOnly) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    // getline removes only the "\n", so the "\r" of a Windows line end is taken off here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "2024-01-05 09:03:07.045  message"
    if (line.size() >= 25 && line[4] == '-' && line[10] == ' ' && line[23] == ' ' && line[24] == ' ') {
      lines.push_back(line.substr(25));
    } else if (!stampedOnly) {
      lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace

std::vector<std::string> LogMessages(const std::string& text) { return Messages(text, false); }

std::vector<std::string> StampedMessages(const std::string& text) { return Messages(text, true); }

// Returns standard output only; the exit code is dropped, and a failed start looks like a command
// that printed nothing.
std::string Shell(const std::string& command) {
  std::string out;
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

CommandRun RunCommand(const std::string& command) {
  CommandRun run;
  // The parentheses make the redirection cover the whole command: in "a; b" it would otherwise
  // apply to b alone.
  std::FILE* p = popen(("(" + command + ") 2>&1").c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
  const int status = pclose(p);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

int Find(const std::vector<std::string>& lines, const std::string& prefix, int from) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // starts-with test.
    if (lines[i].rfind(prefix, 0) == 0) return i;
  }
  return -1;
}

int CountStarting(const std::vector<std::string>& lines, const std::string& prefix, int from, int to) {
  const int end = to < 0 ? static_cast<int>(lines.size()) : std::min(to, static_cast<int>(lines.size()));
  int n = 0;
  for (int i = std::max(from, 0); i < end; ++i) n += lines[static_cast<std::size_t>(i)].rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

std::vector<StopSignal> StopSignals(int twice) {
  // The exit codes follow the shell's rule of 128 plus the signal number: 2 gives 130, 15 gives
  // 143 and 1 gives 129.
  const StopSignal once[] = {{SIGINT, "SIGINT", 1, 130}, {SIGTERM, "SIGTERM", 1, 143}, {SIGHUP, "SIGHUP", 1, 129}};
  std::vector<StopSignal> signals(std::begin(once), std::end(once));
  for (const StopSignal& s : once) {
    // Adds a second entry for the chosen signal, to be sent two times. A value that matches none
    // of the three adds nothing.
    if (s.signal == twice) signals.push_back({s.signal, s.name, 2, -1});
  }
  return signals;
}

ProgramRun InterruptTavrisk(const std::string& folder, int pid, const StopSignal& s) {
  kill(pid, s.signal);
  if (s.count == 2) {
    // A standard signal that is still pending is not queued again, so a second one sent too early
    // would merge with the first and the program would see just one.
    EXPECT_TRUE(WaitForSignalTaken(pid, s.signal, 10.0)) << s.name;
    kill(pid, s.signal);
  }
  return WaitTavrisk(folder, pid, 120.0);
}

void ExpectInterruptedBy(const ProgramRun& run, const StopSignal& s) {
  EXPECT_EQ(run.exitCode, s.exitCode) << run.output;
  // Zero here means the program ended by its own exit and was not killed by the signal.
  EXPECT_EQ(run.signal, 0);
  const std::string said = std::string("interrupted by ") + s.name;
  const std::vector<std::string> lines = LogMessages(ReadRunLog(run));
  EXPECT_TRUE(!lines.empty() && lines.back() == said) << ReadRunLog(run);
  // The console may also hold lines without a stamp, so only stamped ones are considered when
  // looking for the last message.
  const std::vector<std::string> console = StampedMessages(run.output);
  EXPECT_TRUE(!console.empty() && console.back() == said) << run.output;
}

bool WaitForLogLine(const std::string& folder, const std::string& prefix, double timeoutSeconds) {
  // ReadRunLog uses nothing but the folder, so a run without a process behind it is enough to read
  // the log while the program is still writing.
  ProgramRun probe;
  probe.folder = folder;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  for (;;) {
    // The log is read anew in each round and checked before the deadline, so even a timeout of
    // zero looks once.
    if (Find(LogMessages(ReadRunLog(probe)), prefix) >= 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool WaitForSignalTaken(int pid, int signal, double timeoutSeconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  // Signal n has bit n - 1 in the mask: SIGTERM is 15, so its bit is 0x4000.
  const unsigned long long bit = 1ULL << (signal - 1);
  for (;;) {
    // "ShdPnd:\t0000000000004000": the signals sent to the process as a
    // whole and not yet taken by any of its threads.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The status file cannot be opened once the process is gone, so its end counts as not taken.
    if (!status) return false;
    std::string line;
    // Starts as true so that a status text without the ShdPnd line is not mistaken for a signal
    // that was taken.
    bool pending = true;
    while (std::getline(status, line)) {
      if (line.rfind("ShdPnd:", 0) == 0) pending = (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
    }
    if (!pending) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
