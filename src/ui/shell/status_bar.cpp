#include "ui/shell/status_bar.hpp"

namespace hm {

void status_panel_contents(FirewallApp&) {}

}  // namespace hm
