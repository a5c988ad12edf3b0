#include "support/stdout_capture.h"

#include <cstdio>
#include <sstream>

#if defined(_WIN32)
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define close _close
#define lseek _lseek
#define read _read
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace {

// "2024-01-05 09:03:07.045" and two spaces.
constexpr std::size_t kStampPrefix = 25;

bool Stamped(const std::string& line) {
  return line.size() >= kStampPrefix && line[4] == '-' && line[10] == ' ' && line[19] == '.' &&
         line.compare(23, 2, "  ") == 0;
}

std::vector<std::string> SplitLines(const std::string& text, bool stampedOnly) {
  std::vector<std::string> messages;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (Stamped(line)) {
      messages.push_back(line.substr(kStampPrefix));
    } else if (!stampedOnly) {
      messages.push_back(line);
    }
  }
  return messages;
}

}  // namespace

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  std::FILE* file = std::tmpfile();  // removed when closed
  if (file == nullptr) return;
  fileFd = dup(fileno(file));
  std::fclose(file);
  if (fileFd < 0) return;
  savedFd = dup(fileno(stdout));
  dup2(fileFd, fileno(stdout));
}

StdoutCapture::~StdoutCapture() { Stop(); }

std::string StdoutCapture::Text() {
  if (fileFd < 0) return text;
  std::fflush(stdout);
  std::string now;
  // The file position is shared with standard output: read from the start,
  // and leave it at the end for the writes that follow.
  lseek(fileFd, 0, SEEK_SET);
  char buffer[4096];
  for (;;) {
    const int n = static_cast<int>(read(fileFd, buffer, sizeof buffer));
    if (n <= 0) break;
    now.append(buffer, static_cast<std::size_t>(n));
  }
  lseek(fileFd, 0, SEEK_END);
  return now;
}

std::string StdoutCapture::Stop() {
  if (fileFd < 0) return text;
  text = Text();
  dup2(savedFd, fileno(stdout));
  close(savedFd);
  close(fileFd);
  savedFd = -1;
  fileFd = -1;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return text;
}

std::vector<std::string> StdoutCapture::Messages() { return SplitLines(Text(), false); }

std::vector<std::string> StdoutCapture::LogMessages() { return SplitLines(Stop(), true); }
