/*
 * Turns GLFW's monitor list into RawDisplay records. Each record holds the monitor's name, its
 * full and work-area rectangles, whether it is the primary monitor, and its content scale.
 * Monitors without a current video mode are skipped.
 */
#include "platform/linux/glfw_display_list.hpp"

#include <GLFW/glfw3.h>

#include "core/utf16.hpp"
#include "core/utf8.hpp"

namespace hm {

namespace {

constexpr std::size_t DEVICE_NAME_UNITS = 32;

// Turns an origin and a size into edges: x 1920, y 0, width 1280, height 1024 give {1920, 0, 3200,
// 1024}.
ScreenRect rect_of(int x, int y, int width, int height) {
  return {x, y, x + width, y + height};
}

}  // namespace

std::string device_name_from_monitor_name(std::string_view name) {
  std::u16string units = utf8_to_utf16(utf8_lossy(name));
  // The limit counts UTF-16 units, so a character outside the basic plane uses two of the 32.
  if (units.size() > DEVICE_NAME_UNITS) units.resize(DEVICE_NAME_UNITS);
  return utf16_to_utf8(units);
}

std::vector<RawDisplay> GlfwDisplayList::displays() {
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  GLFWmonitor* primary = glfwGetPrimaryMonitor();
  std::vector<RawDisplay> out;
  for (int i = 0; i < count; ++i) {
    GLFWmonitor* monitor = monitors[i];
    const GLFWvidmode* mode = glfwGetVideoMode(monitor);
    if (mode == nullptr) continue;
    RawDisplay display;
    const char* name = glfwGetMonitorName(monitor);
    display.device_name = device_name_from_monitor_name(name != nullptr ? name : "");
    int x = 0, y = 0;
    glfwGetMonitorPos(monitor, &x, &y);
    display.bounds = rect_of(x, y, mode->width, mode->height);
    int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
    glfwGetMonitorWorkarea(monitor, &work_x, &work_y, &work_width, &work_height);
    display.work = rect_of(work_x, work_y, work_width, work_height);
    display.primary = monitor == primary;
    // On X11 this follows the desktop's Xft.dpi setting, the same for every display.
    float scale_x = 1, scale_y = 1;
    glfwGetMonitorContentScale(monitor, &scale_x, &scale_y);
    // A non-positive scale leaves display.scale at its default.
    if (scale_x > 0) display.scale = scale_x;
    out.push_back(std::move(display));
  }
  return out;
}

}  // namespace hm
