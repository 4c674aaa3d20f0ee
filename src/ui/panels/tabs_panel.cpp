#include "ui/panels/tabs_panel.hpp"

namespace hm {

void draw_tabs_panel(FirewallApp&) {}

}  // namespace hm
