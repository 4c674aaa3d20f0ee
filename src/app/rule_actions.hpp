#pragma once
// Rule changes that several places of the window offer alike.
#include <string>

#include "app/firewall_app.hpp"

namespace hm {

// Watches an executable: a Watch entry is added (none when the path is watched already, in any
// letter case), blocklist.json saved, and the rules enforced at once (folder rules walked,
// application lists and rule set sent). The change toast says "Watching {}" with the file name.
void watch_executable(FirewallApp& app, const std::string& exe_path);

}  // namespace hm
