#pragma once
// The confirmation windows: allowlist mode, persistent mode, leftover persistent rules, clearing every rule.
#include "app/firewall_app.hpp"

namespace hm {

void show_confirm_windows(FirewallApp& app);

}  // namespace hm
