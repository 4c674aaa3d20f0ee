#pragma once
// The "Settings" window and the actions its controls ask for.
#include "app/firewall_app.hpp"

namespace hm {

void show_settings_window(FirewallApp& app);

}  // namespace hm
