#include <X11/Xlib.h>

#include <cstdio>

#include "platform/window_system_errors.hpp"

namespace hm {

namespace {

// Xlib's own handler ends the process on any error.
int log_x_error(Display* display, XErrorEvent* event) {
  char text[256] = "unknown error";
  XGetErrorText(display, event->error_code, text, sizeof text);
  std::fprintf(stderr, "X error ignored: %s (request %u.%u, resource 0x%lx)\n", text,
               static_cast<unsigned>(event->request_code), static_cast<unsigned>(event->minor_code),
               static_cast<unsigned long>(event->resourceid));
  return 0;
}

}  // namespace

void keep_window_system_errors_nonfatal() { XSetErrorHandler(log_x_error); }

}  // namespace hm
