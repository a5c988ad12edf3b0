#pragma once
// Runs a copy of the current test program in a folder of its own, so that
// everything the program puts beside itself (the logs folder) lands there.
// The copy runs one test of the program, chosen by a gtest filter, with extra
// environment variables. POSIX only.

#include <string>
#include <utility>
#include <vector>

struct ChildResult {
  bool started = false;
  bool timedOut = false;
  int pid = 0;
  int status = 0;       // as waitpid reports it
  std::string console;  // what the child wrote to stdout and stderr
};

// A fresh, empty folder "<name>" in root (the tests' temporary folder, made
// when missing); whatever an earlier run left there is removed.
std::string MakeTestFolder(const std::string& root, const std::string& name);

// Copies the running program into folder (as file name) and returns the
// copy's path, or "" on failure.
std::string CopySelfInto(const std::string& folder, const std::string& name);

// Runs program with "--gtest_filter=<test>" (disabled tests allowed) and the
// environment of this process plus env, without core files; waits at most
// timeoutSeconds, then kills it.
ChildResult RunChildTest(const std::string& program, const std::string& test,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         double timeoutSeconds = 60);

// The lines of a text file, without their line ends.
std::vector<std::string> ReadLines(const std::string& path);

// The names (not paths) of the files in folder whose names start with prefix
// and end with suffix, sorted.
std::vector<std::string> ListFileNames(const std::string& folder, const std::string& prefix,
                                   const std::string& suffix);
