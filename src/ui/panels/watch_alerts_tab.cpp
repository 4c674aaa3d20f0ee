#include "ui/panels/watch_alerts_tab.hpp"

namespace hm {

void draw_watch_alerts_tab(FirewallApp&) {}

}  // namespace hm
