#pragma once
// Captures what the process writes to standard output (where every log line
// goes) between Start and Stop.

#include <string>
#include <vector>

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // The text written since construction (or the last Take), and stops
  // nothing: capturing goes on until destruction.
  std::string Take();
  // The same split into log messages without their time stamps.
  std::vector<std::string> TakeMessages();

 private:
  int savedFd_ = -1;
  std::string path_;
  long offset_ = 0;
};
