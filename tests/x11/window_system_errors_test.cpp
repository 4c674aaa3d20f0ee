// Runs under Xvfb (see tests/CMakeLists.txt), without a window manager.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/window_system_errors.hpp"

// Last: Xlib's macros (None, Bool, …) would clash with names above.
#include <GLFW/glfw3.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace hm {
namespace {

// The top-level window with this title.
Window window_named(Display* display, const std::string& title) {
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) == 0) return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Focusing a window that is not mapped is what a frame meets when the window is hidden between
// its check and its focus request: the error is logged, and the program goes on. Xlib has one
// handler for every connection of the process, the framework's included.
TEST(WindowSystemErrors, AnErrorIsLoggedAndTheProgramGoesOnAroundTheFrameworksOwnHandling) {
  if (getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
  keep_window_system_errors_nonfatal();
  ASSERT_TRUE(glfwInit());
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  // Creating the window runs under the framework's own error handling, which ends by putting
  // back the handler it found.
  GLFWwindow* window = glfwCreateWindow(320, 200, "errors", nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Window unmapped = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
  // The window hider of this program's other tests hides every window of this process once it
  // runs; the window shown below claims another process so that only the framework decides.
  const unsigned long other_pid = 1;
  const Window shown = window_named(display, "errors");
  ASSERT_NE(shown, 0u);
  XChangeProperty(display, shown, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(&other_pid), 1);

  testing::internal::CaptureStderr();
  XSetInputFocus(display, unmapped, RevertToParent, CurrentTime);
  XSync(display, False);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("X error ignored: BadMatch"), std::string::npos) << logged;

  // The framework's calls work as before, and showing the window makes it focusable.
  glfwFocusWindow(window);
  glfwShowWindow(window);
  // The framework waits only briefly for the server to show it; a loaded machine may take longer.
  bool visible = false;
  for (int i = 0; i < 3000 && !visible; ++i) {
    glfwPollEvents();
    visible = glfwGetWindowAttrib(window, GLFW_VISIBLE) != 0;
    if (!visible) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(visible);
  glfwDestroyWindow(window);
  glfwTerminate();
  XCloseDisplay(display);
}

}  // namespace
}  // namespace hm
