#include "ui/panels/log_tab.hpp"

namespace hm {

void draw_log_tab(FirewallApp&) {}

}  // namespace hm
