#include "support/stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "support/program_run.h"

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  path_ = MakeTempFolder("stdout") + "/stdout.txt";
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  savedFd_ = dup(1);
  dup2(fd, 1);
  close(fd);
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  dup2(savedFd_, 1);
  close(savedFd_);
}

std::string StdoutCapture::Take() {
  std::fflush(stdout);
  std::string all = ReadWholeFile(path_);
  std::string fresh = all.substr(static_cast<std::size_t>(offset_) <= all.size() ? offset_ : all.size());
  offset_ = static_cast<long>(all.size());
  return fresh;
}

std::vector<std::string> StdoutCapture::TakeMessages() { return LogMessages(Take()); }
