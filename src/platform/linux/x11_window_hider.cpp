// X11 has no per-process window list: the hider walks the children of each root window and,
// for window managers that reparent clients into frames, one level below them, and unmaps the
// viewable ones whose _NET_WM_PID is this process.
#include "platform/window_hider.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/threads.hpp"

// Xlibint.h (for the per-connection error hook) defines min and max as macros: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#undef min
#undef max

namespace hm {

namespace {

// Windows vanish between the hider's requests. The errors that follow are expected here and
// must not reach the process-wide handler, whose default ends the process; this hook drops them
// for the hider's own connection only.
Bool drop_error(Display*, XErrorEvent*, xError*) { return False; }

std::vector<Window> children_of(Display* display, Window window) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return {};
  std::vector<Window> out(children, children + count);
  if (children != nullptr) XFree(children);
  return out;
}

bool belongs_to(Display* display, Window window, Atom pid_atom, unsigned long pid) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, bytes_after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &bytes_after, &data) != Success)
    return false;
  // Xlib hands 32-bit properties back as longs.
  const bool ours = type == XA_CARDINAL && format == 32 && count == 1 &&
                    *reinterpret_cast<const unsigned long*>(data) == pid;
  if (data != nullptr) XFree(data);
  return ours;
}

void hide_if_ours(Display* display, Window window, Atom pid_atom, unsigned long pid) {
  if (!belongs_to(display, window, pid_atom, pid)) return;
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable)
    XUnmapWindow(display, window);
}

}  // namespace

void run_window_hider() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  for (int code = 1; code < 256; ++code) XESetWireToError(display, code, drop_error);
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  const auto pid = static_cast<unsigned long>(getpid());
  for (;;) {
    for (int screen = 0; screen < ScreenCount(display); ++screen) {
      for (Window top : children_of(display, RootWindow(display, screen))) {
        hide_if_ours(display, top, pid_atom, pid);
        for (Window client : children_of(display, top)) hide_if_ours(display, client, pid_atom, pid);
      }
    }
    XFlush(display);
    std::this_thread::sleep_for(std::chrono::milliseconds(HIDER_INTERVAL_MS));
  }
}

void start_window_hider() {
  XInitThreads();
  start_detached_thread("window hider", run_window_hider);
}

}  // namespace hm
