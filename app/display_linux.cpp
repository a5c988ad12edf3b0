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
  const Atom workArea = XInternAtom(display, "_NET_WORKAREA", True);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (workArea != None &&
      XGetWindowProperty(display, RootWindow(display, screen), workArea, 0, 4, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success &&
      type == XA_CARDINAL && format == 32 && count >= 4) {
    // Format 32 comes as longs, whatever their size.
    const long* values = reinterpret_cast<const long*>(data);
    if (values[2] > 0 && values[3] > 0) {
      area = cv::Rect(static_cast<int>(values[0]), static_cast<int>(values[1]), static_cast<int>(values[2]),
                      static_cast<int>(values[3]));
    }
  }
  if (data != nullptr) XFree(data);
  XCloseDisplay(display);
  return area;
}

namespace {

// The window below `under` (itself included) that belongs to process pid
// (_NET_WM_PID) and has the title; None when there is none.
Window FindOwnWindow(Display* display, Window under, const std::string& title, unsigned long pid,
                     Atom pidAtom, int depth) {
  char* name = nullptr;
  if (XFetchName(display, under, &name) != 0 && name != nullptr) {
    const bool titled = title == name;
    XFree(name);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    bool ours = false;
    if (titled && XGetWindowProperty(display, under, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                     &after, &data) == Success &&
        type == XA_CARDINAL && format == 32 && count == 1) {
      ours = *reinterpret_cast<const unsigned long*>(data) == pid;
    }
    if (data != nullptr) XFree(data);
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
    found = FindOwnWindow(display, children[i], title, pid, pidAtom, depth + 1);
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

bool NameWindowClass(const std::string& title) {
  if (!Named(std::getenv("DISPLAY"))) return false;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  const Window window = FindOwnWindow(display, DefaultRootWindow(display), title,
                                      static_cast<unsigned long>(getpid()), pidAtom, 0);
  if (window != None) {
    char instance[] = "tavrisk";
    char className[] = "Tavrisk";
    XClassHint hint;
    hint.res_name = instance;
    hint.res_class = className;
    XSetClassHint(display, window, &hint);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return window != None;
}
