// Linux side of the stop requests: SIGINT, SIGTERM and SIGHUP (the
// terminal closed, the SSH connection dropped: a save still finishes). The
// handler only
// counts and notes; on the second request it writes its line with write()
// and ends the process by the signal's default action, all async-signal-safe.
#include "diag/stop_request.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diag/log.h"
#include "diag/safe_text.h"
#include "diag/signal_clock.h"

namespace {

std::atomic<int> Requests{0};
std::atomic<int> FirstSignal{0};

// Made ready at install time, for the handler.
LocalOffsets Offsets;
int LogFd = -1;
char Line[256];

const char* NameOf(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return nullptr;
  }
}

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void OnStopSignal(int sig) {
  const int saved = errno;
  if (Requests.fetch_add(1) == 0) {
    FirstSignal = sig;
    errno = saved;
    return;
  }
  // The second request: no waiting any more. The log's lock is not taken
  // (the interrupted thread may hold it); the line goes out in one write.
  SafeText line(Line);
  line.LogStamp(SignalSafeLocalTime(Offsets)).Text("  second stop request (").Text(NameOf(sig));
  line.Text("): stopping at once\n");
  WriteAll(STDOUT_FILENO, line.c_str(), line.size());
  if (LogFd >= 0 && LogFile != nullptr) WriteAll(LogFd, line.c_str(), line.size());
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void InstallStopHandler() {
  Offsets = PrepareLocalOffsets(time(nullptr));
  LogFd = LogFile != nullptr ? fileno(LogFile) : -1;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnStopSignal;
  // Interrupted system calls go on: the loop notices the request itself.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

const char* StopRequestName() { return NameOf(FirstSignal.load()); }

int StopRequestExitCode() {
  const int sig = FirstSignal.load();
  return sig != 0 ? 128 + sig : 0;
}
