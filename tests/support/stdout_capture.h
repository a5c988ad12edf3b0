#pragma once
// Captures what the program writes to standard output (every log line goes
// there) while an instance lives, or until Stop: the output is redirected to
// a temporary file and copied back to the real standard output when the
// capture ends, so a failing test still shows it. Test thread only; not
// nestable.

#include <string>
#include <vector>

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written to standard output since the capture began.
  std::string Text();
  // The log messages written since the capture began: each line without its
  // time stamp and the two spaces after it.
  std::vector<std::string> Messages();

  // Restores standard output and returns everything written meanwhile. Later
  // calls return the same text.
  std::string Stop();
  // Stops the capture and returns the log messages among the captured lines:
  // each stamped line's text after the time stamp and its two spaces;
  // unstamped lines are left out.
  std::vector<std::string> LogMessages();

 private:
  int savedFd = -1;
  int fileFd = -1;
  std::string stopped;  // the text captured, once Stop has run
};
