/*
 * Puts a temporary file under stdout's descriptor and keeps a duplicate of the old one for Stop,
 * which the destructor also runs. Text reads the file while the capture goes on, and Messages
 * splits that text. Stdio's buffer is flushed before each switch or read, so output lands on the
 * right side.
 */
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

}  // namespace

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  std::FILE* file = std::tmpfile();  // removed when closed
  if (file == nullptr) return;
  // The duplicate keeps the file open after fclose.
  fileFd = dup(fileno(file));
  std::fclose(file);
  if (fileFd < 0) return;
  savedFd = dup(fileno(stdout));
  dup2(fileFd, fileno(stdout));
}

StdoutCapture::~StdoutCapture() { Stop(); }

std::string StdoutCapture::Stop() {
  if (stopped || fileFd < 0) return stoppedText;
  // Text must run before stopped is set and the descriptors are closed; afterwards it only returns
  // the stored copy.
  stoppedText = Text();
  stopped = true;
  dup2(savedFd, fileno(stdout));
  close(savedFd);
  close(fileFd);
  std::fwrite(stoppedText.data(), 1, stoppedText.size(), stdout);
  std::fflush(stdout);
  return stoppedText;
}

std::string StdoutCapture::Text() {
  if (stopped) return stoppedText;
  std::fflush(stdout);
  std::string text;
  if (fileFd < 0) return text;
  // The file position is shared with standard output: read from the start,
  // and leave it at the end for the writes that follow.
  lseek(fileFd, 0, SEEK_SET);
  char buffer[4096];
  for (;;) {
    const int n = static_cast<int>(read(fileFd, buffer, sizeof buffer));
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  lseek(fileFd, 0, SEEK_END);
  return text;
}

std::vector<std::string> StdoutCapture::Messages() {
  std::vector<std::string> messages;
  std::istringstream lines(Text());
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The size test comes first to keep the indexes in range. "2024-01-05 09:03:07.045  ready"
    // becomes "ready"; a line without a stamp stays whole.
    const bool stamped = line.size() >= kStampPrefix && line[4] == '-' && line[10] == ' ' &&
                         line[19] == '.' && line.compare(23, 2, "  ") == 0;
    messages.push_back(stamped ? line.substr(kStampPrefix) : line);
  }
  return messages;
}
