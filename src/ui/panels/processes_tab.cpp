#include "ui/panels/processes_tab.hpp"

namespace hm {

void draw_processes_tab(FirewallApp&) {}

}  // namespace hm
