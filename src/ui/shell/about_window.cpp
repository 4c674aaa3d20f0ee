#include "ui/shell/about_window.hpp"

namespace hm {

void show_about_window(FirewallApp&) {}

}  // namespace hm
