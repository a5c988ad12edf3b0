#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <X11/Xlib.h>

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
