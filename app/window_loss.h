#pragma once
// A display that goes away under the window: the X server ends, a remote
// desktop session drops. The window's library on Linux (Qt's X11 back end)
// then ends the process with exit(1) from inside the window call that found
// the connection broken, with a save perhaps half written.
//
// The live loop marks each of its window calls; should the process end
// inside one, the handler that exit() runs first takes it as the display's
// loss: it logs "display lost: the window's connection to the display
// ended", lets a running save finish (its files complete and named),
// closes the log with "Tavrisk end" and ends the program with exit code 1
// at once, before the libraries tear down under the threads still running.
// An exit anywhere else is left alone.
//
// Main thread only, apart from the handler, which runs where exit() is
// called.

class LiveLoop;

// Registers the exit handler; later calls register it again, so that it
// runs before whatever the libraries registered since (it runs once).
void WatchForWindowLoss();

// Marks the loop as inside a window call for the mark's lifetime.
struct WindowCallMark {
  explicit WindowCallMark(LiveLoop& loop);
  ~WindowCallMark();
  WindowCallMark(const WindowCallMark&) = delete;
  WindowCallMark& operator=(const WindowCallMark&) = delete;
};
