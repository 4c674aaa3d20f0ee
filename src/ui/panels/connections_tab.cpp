#include "ui/panels/connections_tab.hpp"

namespace hm {

void draw_connections_tab(FirewallApp&) {}

}  // namespace hm
