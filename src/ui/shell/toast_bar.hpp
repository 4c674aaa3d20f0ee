#pragma once
// The change toast: a bar above the status bar with the last change's message and, while the
// change can be undone, its undo button.
#include "app/firewall_app.hpp"

namespace hm {

// Shows the bar while the toast is younger than 6 whole seconds, and drops the toast and its
// undo copy after that. True while the bar shows.
bool draw_toast_bar(FirewallApp& app);

}  // namespace hm
