#pragma once
// What the "Processes" tab's buttons do beyond opening windows and watching.
#include <string>

#include "app/firewall_app.hpp"

namespace hm {

// Pins the executable as the map's focus process, or unpins it when it is pinned already
// (ASCII case ignored).
void toggle_pin(FirewallApp& app, const std::string& exe_path);

// Approves the executable for allowlist mode (once, ASCII case ignored), writes blocklist.json
// and applies the rules. No undo and no message.
void allow_app(FirewallApp& app, const std::string& exe_path);

}  // namespace hm
