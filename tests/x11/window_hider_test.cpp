// Runs under Xvfb (see tests/CMakeLists.txt): real windows of this process, hidden by the hider.
#include "platform/window_hider.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

// Xlib's macros (None, Bool) clash with GoogleTest's names: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace hm {
namespace {

using namespace std::chrono_literals;

// The hider runs until the process ends, so one is started for the whole test program.
std::atomic<bool> hider_started{false};
void start_hider() {
  if (!hider_started.exchange(true)) std::thread(run_window_hider).detach();
}

// Limits are generous: a loaded machine may take seconds for what takes milliseconds here.
template <class Predicate>
bool within(std::chrono::milliseconds limit, Predicate holds) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// In a child process of its own, the only place where the display's name can be changed while
// no other thread reads the environment.
TEST(WindowHider, EndsAtOnceWithoutADisplay) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("DISPLAY", ":32123", 1);
    run_window_hider();
    _exit(0);
  }
  int status = 0;
  const bool ended = within(60s, [&] { return waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(ended) << "the hider did not return without a display";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(WindowHider, HidesAWindowTheGuiFrameworkShows) {
  if (getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
  ASSERT_TRUE(glfwInit());
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  GLFWwindow* window = glfwCreateWindow(320, 240, "hider test", nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  // Only meaningful while nothing hides it yet: the window really was shown.
  if (!hider_started) {
    EXPECT_TRUE(within(30s, [&] { return glfwGetWindowAttrib(window, GLFW_VISIBLE) != 0; }));
  }
  start_hider();
  EXPECT_TRUE(within(30s, [&] { return glfwGetWindowAttrib(window, GLFW_VISIBLE) == 0; }));
  glfwDestroyWindow(window);
  glfwTerminate();
}

class HiderWindows : public testing::Test {
 protected:
  void SetUp() override {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) GTEST_SKIP() << "no X display";
    pid_atom_ = XInternAtom(display_, "_NET_WM_PID", False);
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // A mapped window under `parent`, with _NET_WM_PID set to `pid` when given.
  Window mapped_window(Window parent, std::optional<unsigned long> pid) {
    Window window = XCreateSimpleWindow(display_, parent, 10, 10, 200, 100, 0, 0, 0);
    if (pid) {
      XChangeProperty(display_, window, pid_atom_, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&*pid), 1);
    }
    XMapWindow(display_, window);
    XSync(display_, False);
    return window;
  }

  bool viewable(Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
  }

  bool hidden_soon(Window window) {
    return within(30s, [&] { return !viewable(window); });
  }

  Window root() { return DefaultRootWindow(display_); }

  Display* display_ = nullptr;
  Atom pid_atom_ = 0;
  const unsigned long own_pid_ = static_cast<unsigned long>(getpid());
};

TEST_F(HiderWindows, HidesOwnTopLevelWindows) {
  start_hider();
  Window window = mapped_window(root(), own_pid_);
  EXPECT_TRUE(hidden_soon(window));
  // Shown again later, it is hidden again.
  XMapWindow(display_, window);
  XSync(display_, False);
  EXPECT_TRUE(hidden_soon(window));
}

TEST_F(HiderWindows, HidesOwnWindowInsideAWindowManagerFrame) {
  start_hider();
  Window frame = mapped_window(root(), std::nullopt);
  Window client = mapped_window(frame, own_pid_);
  EXPECT_TRUE(hidden_soon(client));
  EXPECT_TRUE(viewable(frame));
}

TEST_F(HiderWindows, LeavesOtherProcessesWindowsAlone) {
  start_hider();
  Window foreign = mapped_window(root(), own_pid_ + 1);
  Window unmarked = mapped_window(root(), std::nullopt);
  // Once a window made after them is hidden, the hider has looked at both.
  Window own = mapped_window(root(), own_pid_);
  ASSERT_TRUE(hidden_soon(own));
  EXPECT_TRUE(viewable(foreign));
  EXPECT_TRUE(viewable(unmarked));
}

// Windows that come and go while the hider walks the tree give it X errors, which must not end
// the process.
TEST_F(HiderWindows, SurvivesWindowsDestroyedUnderIt) {
  start_hider();
  for (int i = 0; i < 200; ++i) {
    Window frame = mapped_window(root(), std::nullopt);
    mapped_window(frame, own_pid_);
    XDestroyWindow(display_, frame);
    XSync(display_, False);
  }
  Window window = mapped_window(root(), own_pid_);
  EXPECT_TRUE(hidden_soon(window));
}

}  // namespace
}  // namespace hm
