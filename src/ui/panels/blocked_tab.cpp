#include "ui/panels/blocked_tab.hpp"

namespace hm {

void draw_blocked_tab(FirewallApp&) {}

}  // namespace hm
