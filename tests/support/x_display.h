#pragma once
// A private X display for tests of the real window: Xvfb, optionally with a
// window manager (openbox) so that closing a window works as on a desktop.

#include <string>
#include <vector>

struct XDisplay {
  std::string name;  // ":N", empty when Xvfb could not start
  int xvfbPid = -1;
  int wmPid = -1;
  // "DISPLAY=:N" plus what the window toolkit needs, for a child's environment.
  std::vector<std::string> Environment() const;
};

// screen is Xvfb's screen geometry and depth, "WIDTHxHEIGHTxDEPTH".
XDisplay StartXDisplay(bool withWindowManager, const std::string& screen = "1600x1200x24");
void StopXDisplay(XDisplay& display);

// Runs a shell command with DISPLAY set to display; returns its exit code and
// fills output (stdout) when given.
int RunOnDisplay(const XDisplay& display, const std::string& command, std::string* output = nullptr);

// The X window id of the program's window, waiting up to timeoutSeconds for
// it to appear; "" when it does not.
std::string FindWindow(const XDisplay& display, const std::string& title, double timeoutSeconds);

// Gives the window the X input focus and waits until it has it; false when
// it has not after timeoutSeconds.
bool FocusWindow(const XDisplay& display, const std::string& window, double timeoutSeconds);

// Sends one key press (an xdotool key name, e.g. "t", "Left", "F11",
// "shift+s") to the window once it has the focus; false when it does not
// get the focus or xdotool fails.
bool SendKey(const XDisplay& display, const std::string& window, const std::string& key);

// Asks the window manager to close the window titled title, as its close box
// does; tries again for up to timeoutSeconds while wmctrl cannot list the
// windows or finds none of that title (a loaded manager answers late).
// False when no request went out.
bool CloseWindow(const XDisplay& display, const std::string& title, double timeoutSeconds);
