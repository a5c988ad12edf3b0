/*
 * Makes a private folder, puts a copy of the running test binary in it and runs one test of that
 * copy as a child process. The path CopySelfInto returns goes to RunChildTest, which runs it and
 * leaves the child's output beside it in a ".console" file. ReadLines and ListFileNames then serve
 * to examine what the child wrote. Outside this file's own helpers it needs ReadWholeFile, and on
 * Windows it compiles to nothing.
 */
#include "support/child_program.h"
#include "support/program_run.h"

#if !defined(_WIN32)

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

// Whether opendir succeeds decides between folder and file. A folder's entries go first because
// rmdir refuses a folder that is not empty. A missing path fails quietly in unlink.
void RemoveTree(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir != nullptr) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      // Following these two entries would recurse into the same folder without end, or climb to
      // its parent.
      if (name == "." || name == "..") continue;
      RemoveTree(path + "/" + name);
    }
    closedir(dir);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

std::string MakeTestFolder(const std::string& root, const std::string& name) {
  mkdir(root.c_str(), 0755);
  std::string folder = root + "/" + name;
  RemoveTree(folder);
  mkdir(folder.c_str(), 0755);
  return folder;
}

std::string CopySelfInto(const std::string& folder, const std::string& name) {
  std::string path = folder + "/" + name;
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!in || !out) return std::string();
  out << in.rdbuf();
  // Closing here flushes the last buffer, so a failed write shows in the check below. Linux also
  // refuses to execute a file that is still open for writing.
  out.close();
  if (!out || chmod(path.c_str(), 0755) != 0) return std::string();
  return path;
}

ChildResult RunChildTest(const std::string& program, const std::string& test,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         double timeoutSeconds) {
  ChildResult result;
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls until exec.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& kv : env) {
      // The "=" is part of the comparison so that a key matches whole names: key "TMP" compares
      // "TMP=" and leaves "TMPDIR=/x" in place.
      if (entry.compare(0, kv.first.size() + 1, kv.first + "=") == 0) replaced = true;
    }
    if (!replaced) environment.push_back(entry);
  }
  for (const auto& kv : env) environment.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp;
  // These pointers refer into the strings of environment, which must not grow or change from here
  // until the child has started.
  for (std::string& s : environment) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + test;
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), &filter[0], &disabled[0], nullptr};
  std::string consolePath = program + ".console";
  // O_CLOEXEC closes this descriptor at exec, while the copies dup2 makes on 1 and 2 do not carry
  // the flag and stay open.
  int console = open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (console < 0) return result;

  pid_t pid = fork();
  if (pid < 0) {
    close(console);
    return result;
  }
  if (pid == 0) {
    rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    dup2(console, 1);
    dup2(console, 2);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve failed. _exit skips the exit handlers and stdio buffers that fork
    // copied from the parent, which would otherwise run or be written twice.
    _exit(127);
  }
  close(console);
  result.started = true;
  result.pid = static_cast<int>(pid);
  // One step is a 10 ms pause, so 60 seconds gives 6000 steps.
  const int steps = static_cast<int>(timeoutSeconds * 100);
  for (int i = 0;; ++i) {
    pid_t done = waitpid(pid, &result.status, WNOHANG);
    if (done == pid) break;
    if (done < 0 || i >= steps) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends soon; it also collects the child, so
      // that no zombie stays behind.
      waitpid(pid, &result.status, 0);
      break;
    }
    timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  result.console = ReadWholeFile(consolePath);
  return result;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> ListFileNames(const std::string& folder, const std::string& prefix,
                                   const std::string& suffix) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    // The length test keeps the subtraction below from wrapping and stops prefix and suffix from
    // sharing characters: "abc" does not match "ab" plus "bc".
    if (name.size() >= prefix.size() + suffix.size() &&
        name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

#endif  // !_WIN32
