#include "ui/panels/isps_tab.hpp"

namespace hm {

void draw_isps_tab(FirewallApp&) {}

}  // namespace hm
