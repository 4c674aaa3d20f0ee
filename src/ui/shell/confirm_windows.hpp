#pragma once
// The confirmation windows: allowlist mode, persistent mode, leftover persistent rules and
// clearing every rule.
#include "app/firewall_app.hpp"

namespace hm {

void show_allowlist_confirm(FirewallApp& app);
void show_persistent_confirm(FirewallApp& app);
void show_leftover_rules_window(FirewallApp& app);
void show_clear_all_confirm(FirewallApp& app);

}  // namespace hm
