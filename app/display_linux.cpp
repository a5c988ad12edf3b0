#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/device_choice.h"

namespace {

bool Named(const char* value) { return value != nullptr && *value != '\0'; }

// Reads the first `count` numbers of window's CARDINAL property `name` into
// values (format 32 comes as longs, whatever their size). False when the
// property is missing or shorter.
bool ReadCardinals(Display* display, Window window, const char* name, unsigned long count, long* values) {
  const Atom atom = XInternAtom(display, name, True);
  if (atom == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long held = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const bool got = XGetWindowProperty(display, window, atom, 0, static_cast<long>(count), False, XA_CARDINAL,
                                      &type, &format, &held, &after, &data) == Success &&
                   type == XA_CARDINAL && format == 32 && held >= count;
  if (got) std::memcpy(values, data, count * sizeof(long));
  if (data != nullptr) XFree(data);
  return got;
}

// The window library aborts the process when the display it is told to use
// cannot be reached, so the display is tried here first: an X connection
// opened and closed again.
bool XDisplayReachable() {
  if (!Named(std::getenv("DISPLAY"))) return false;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

// A Wayland compositor listens on a socket: the name itself when it is a
// path, else the name in XDG_RUNTIME_DIR.
bool WaylandDisplayReachable() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!Named(name)) return false;
  std::string path = name;
  if (path[0] != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!Named(runtime)) return false;
    path = std::string(runtime) + "/" + path;
  }
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool reached = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return reached;
}

}  // namespace

bool DisplayAvailable() { return XDisplayReachable() || WaylandDisplayReachable(); }

cv::Rect ScreenWorkArea() {
  if (!Named(std::getenv("DISPLAY"))) return cv::Rect();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return cv::Rect();
  const int screen = DefaultScreen(display);
  cv::Rect area(0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen));
  // The first desktop's work area: x, y, width, height.
  long values[4] = {0, 0, 0, 0};
  if (ReadCardinals(display, RootWindow(display, screen), "_NET_WORKAREA", 4, values) && values[2] > 0 &&
      values[3] > 0) {
    area = cv::Rect(static_cast<int>(values[0]), static_cast<int>(values[1]), static_cast<int>(values[2]),
                    static_cast<int>(values[3]));
  }
  XCloseDisplay(display);
  return area;
}

namespace {

// The window below `under` (itself included) that belongs to process pid
// (_NET_WM_PID) and has the title; None when there is none.
Window FindOwnWindow(Display* display, Window under, const std::string& title, unsigned long pid,
                     int depth) {
  char* name = nullptr;
  if (XFetchName(display, under, &name) != 0 && name != nullptr) {
    const bool titled = title == name;
    XFree(name);
    long owner = 0;
    const bool ours = titled && ReadCardinals(display, under, "_NET_WM_PID", 1, &owner) &&
                      static_cast<unsigned long>(owner) == pid;
    if (ours) return under;
  }
  if (depth >= 4) return None;
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, under, &root, &parent, &children, &count) == 0) return None;
  Window found = None;
  for (unsigned int i = 0; i < count && found == None; ++i) {
    found = FindOwnWindow(display, children[i], title, pid, depth + 1);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Asks the window manager to put the window's content at (x, y) of the
// screen (static gravity: the content's own position, the frame around it).
void MoveContent(Display* display, Window window, int x, int y) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_MOVERESIZE_WINDOW", False);
  event.xclient.format = 32;
  // Static gravity (10), x and y given (bits 8, 9), from an application (bit 12).
  event.xclient.data.l[0] = StaticGravity | (1L << 8) | (1L << 9) | (1L << 12);
  event.xclient.data.l[1] = x;
  event.xclient.data.l[2] = y;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
}

}  // namespace

bool SettleWindow(const std::string& title, cv::Rect workArea) {
  if (!Named(std::getenv("DISPLAY"))) return true;  // not on X: nothing to settle
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Window window =
      FindOwnWindow(display, DefaultRootWindow(display), title, static_cast<unsigned long>(getpid()), 0);
  bool settled = false;
  long frame[4] = {0, 0, 0, 0};  // left, right, top, bottom
  if (window != None) {
    char instance[] = "tavrisk";
    char className[] = "Tavrisk";
    XClassHint hint;
    hint.res_name = instance;
    hint.res_class = className;
    XSetClassHint(display, window, &hint);
  }
  // The frame once the window manager has put one around the window (without
  // a window manager there is none, and the tries end).
  if (window != None && ReadCardinals(display, window, "_NET_FRAME_EXTENTS", 4, frame)) {
    // The title bar above the work area's top cannot be grabbed: the
    // content goes down by what is missing.
    int x = 0;
    int y = 0;
    Window child = None;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    if (!workArea.empty() && y - frame[2] < workArea.y) {
      MoveContent(display, window, x, workArea.y + static_cast<int>(frame[2]));
    }
    XSync(display, False);
    settled = true;
  }
  XCloseDisplay(display);
  return settled;
}
