#include "ui/shell/settings_window.hpp"

namespace hm {

void show_settings_window(FirewallApp&) {}

}  // namespace hm
