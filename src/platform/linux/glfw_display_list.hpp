#pragma once
// The displays as GLFW reports them. GLFW allows its monitor calls only on the thread that
// initialised it, after glfwInit: use this on the GUI thread.
#include <string>
#include <string_view>

#include "platform/display_list.hpp"

namespace hm {

class GlfwDisplayList final : public DisplayList {
 public:
  std::vector<RawDisplay> displays() override;
};

// A monitor name as a device name: valid UTF-8 (bad sequences become U+FFFD), cut after 32
// UTF-16 units as the Windows device name field is.
std::string device_name_from_monitor_name(std::string_view name);

}  // namespace hm
