// Runs under Xvfb with one 1920 x 1080 screen (see tests/CMakeLists.txt).
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/window_placement.hpp"
#include "platform/linux/glfw_display_list.hpp"

namespace hm {
namespace {

TEST(GlfwDisplayList, ListsTheXvfbScreen) {
  if (getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
  ASSERT_TRUE(glfwInit());
  GlfwDisplayList displays;
  std::vector<MonitorInfo> monitors = enumerate_monitors(displays);
  glfwTerminate();

  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_FALSE(monitors[0].device_name.empty());
  EXPECT_TRUE(monitors[0].primary);
  EXPECT_EQ(monitors[0].index, 0u);
  EXPECT_EQ(monitors[0].bounds, (ScreenRect{0, 0, 1920, 1080}));
  // No window manager reserves a strip, so the work area is the whole screen.
  EXPECT_EQ(monitors[0].work, (ScreenRect{0, 0, 1920, 1080}));
  // The default window is centred on it.
  EXPECT_EQ(restore_window_placement(monitors, default_config()).position, (WindowPos{240, 90}));
}

}  // namespace
}  // namespace hm
