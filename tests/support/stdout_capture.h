#pragma once
// Captures what the program writes to standard output (the log's console
// copy) between construction and Stop, by pointing file descriptor 1 at a
// temporary file.

#include <string>
#include <vector>

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Restores standard output and returns everything written meanwhile. Later
  // calls return the same text. When the test has failed by then, the text
  // (which holds the failure messages of checks made meanwhile) is copied to
  // standard error.
  std::string Stop();

  // The log messages among the captured lines: each line's text after the
  // time stamp and its two spaces ("2024-01-05 09:03:07.045  message").
  std::vector<std::string> LogMessages();

 private:
  int savedFd = -1;
  int fileFd = -1;
  std::string text;
};
