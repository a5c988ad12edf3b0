#pragma once
// Captures what the program writes to standard output (every log line goes
// there) while an instance lives: the output is redirected to a temporary
// file and copied back to the real standard output when the instance ends,
// so a failing test still shows it. Test thread only; not nestable.

#include <string>
#include <vector>

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written to standard output since the capture began (until
  // Stop, when Stop was called).
  std::string Text();
  // The log messages written since the capture began: each line without its
  // time stamp and the two spaces after it.
  std::vector<std::string> Messages();
  std::vector<std::string> LogMessages() { return Messages(); }

  // Ends the capture early: restores standard output, copies the text to it
  // and returns the text. Later calls return the same text.
  std::string Stop();

 private:
  int savedFd = -1;
  int fileFd = -1;
  bool stopped = false;
  std::string stoppedText;
};
