#include "support/x_display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

int Spawn(const std::vector<std::string>& args, const std::string& display, int keepFd = -1) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string env = "DISPLAY=" + display;
  pid_t pid = fork();
  if (pid == 0) {
    if (!display.empty()) putenv(&env[0]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    for (int fd = 3; fd < 256; ++fd) {
      if (fd != keepFd) close(fd);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return static_cast<int>(pid);
}

}  // namespace

std::vector<std::string> XDisplay::Environment() const {
  return {"DISPLAY=" + name, "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=/tmp"};
}

XDisplay StartXDisplay(bool withWindowManager, const std::string& screen) {
  XDisplay d;
  int fds[2];
  if (pipe(fds) != 0) return d;
  // Xvfb picks a free display number and writes it to the pipe.
  d.xvfbPid = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                     "-nolisten", "tcp"},
                    "", fds[1]);
  close(fds[1]);
  char buf[32] = {};
  std::size_t got = 0;
  while (got < sizeof buf - 1) {
    ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (buf[got - 1] == '\n') break;
  }
  close(fds[0]);
  const int number = std::atoi(buf);
  if (got == 0) {
    StopXDisplay(d);
    return d;
  }
  d.name = ":" + std::to_string(number);
  if (withWindowManager) {
    d.wmPid = Spawn({"openbox"}, d.name);
    // Wait until the window manager has announced itself.
    for (int i = 0; i < 100; ++i) {
      if (RunOnDisplay(d, "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'") == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return d;
}

void StopXDisplay(XDisplay& d) {
  for (int* pid : {&d.wmPid, &d.xvfbPid}) {
    if (*pid > 0) {
      kill(*pid, SIGTERM);
      waitpid(*pid, nullptr, 0);
      *pid = -1;
    }
  }
  d.name.clear();
}

int RunOnDisplay(const XDisplay& d, const std::string& command, std::string* output) {
  const std::string full = "DISPLAY=" + d.name + " " + command;
  std::FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
  const int status = pclose(p);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string FindWindow(const XDisplay& d, const std::string& title, double timeoutSeconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out;
    if (RunOnDisplay(d, "xdotool search --onlyvisible --name '" + title + "' 2>/dev/null", &out) == 0 &&
        !out.empty()) {
      return out.substr(0, out.find('\n'));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

bool CloseWindow(const XDisplay& d, const std::string& title, double timeoutSeconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  do {
    if (RunOnDisplay(d, "wmctrl -c '" + title + "' 2>/dev/null") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

namespace {

bool HasFocus(const XDisplay& d, const std::string& window) {
  std::string focus;
  return RunOnDisplay(d, "xdotool getwindowfocus 2>/dev/null", &focus) == 0 &&
         focus.substr(0, focus.find('\n')) == window;
}

}  // namespace

bool FocusWindow(const XDisplay& d, const std::string& window, double timeoutSeconds) {
  if (HasFocus(d, window)) return true;
  // The window manager marks the window active as soon as it has asked it
  // to take the focus, before a window that takes the focus itself (Wine's)
  // has done so: a key sent then goes to the window manager and is lost.
  // Only the X input focus on the window itself is proof. A request that
  // came too early (the window still mapping) is asked again; a click into
  // the picture, where the program has no control, gives the focus as it
  // does for a user.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration<double>(timeoutSeconds);
  int round = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (round % 20 == 0) {
      RunOnDisplay(d, "xdotool windowactivate " + window + " 2>/dev/null");
      if (round > 0) {
        RunOnDisplay(d, "xdotool mousemove --window " + window + " 100 100 click 1 2>/dev/null");
      }
    }
    ++round;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (HasFocus(d, window)) return true;
  }
  return false;
}

bool SendKey(const XDisplay& d, const std::string& window, const std::string& key) {
  if (!FocusWindow(d, window, 20.0)) return false;
  return RunOnDisplay(d, "xdotool key --clearmodifiers " + key) == 0;
}
