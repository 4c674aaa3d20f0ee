#pragma once
// The floating windows of the main window, in their fixed order, and the actions their buttons
// asked for, carried out after each window.
#include "app/firewall_app.hpp"
#include "ui/shell/window_shell.hpp"

namespace hm {

void draw_windows(FirewallApp& app, FrameContext& ctx);

}  // namespace hm
