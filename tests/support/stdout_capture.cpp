#include "support/stdout_capture.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  char path[] = "/tmp/tavrisk_stdout_XXXXXX";
  fileFd = mkstemp(path);
  if (fileFd < 0) return;
  unlink(path);
  savedFd = dup(1);
  dup2(fileFd, 1);
}

StdoutCapture::~StdoutCapture() { Stop(); }

std::string StdoutCapture::Stop() {
  if (savedFd < 0) return text;
  std::fflush(stdout);
  dup2(savedFd, 1);
  close(savedFd);
  savedFd = -1;
  lseek(fileFd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = read(fileFd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(fileFd);
  fileFd = -1;
  // A check that failed meanwhile printed its message into the capture: show
  // it, with the log around it.
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "--- captured standard output ---\n%s--- end ---\n", text.c_str());
  }
  return text;
}

std::vector<std::string> StdoutCapture::LogMessages() {
  Stop();
  // "YYYY-MM-DD HH:MM:SS.mmm" is 23 characters, then two spaces.
  const std::size_t kStamp = 23;
  std::vector<std::string> messages;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.size() >= kStamp + 2 && line[4] == '-' && line[10] == ' ' &&
        line.compare(kStamp, 2, "  ") == 0) {
      messages.push_back(line.substr(kStamp + 2));
    }
    at = end + 1;
  }
  return messages;
}
