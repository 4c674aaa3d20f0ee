#pragma once
// The "Settings" window: plain preferences are stored as they change; what reaches beyond the
// settings file (the logon task, the filter mode, allowlist mode, removing every rule) is
// carried out after the window.
#include "app/firewall_app.hpp"
#include "ui/shell/window_shell.hpp"

namespace hm {

// Closes the main window for good after "Remove all rules and exit".
void show_settings_window(FirewallApp& app, WindowShell& shell);

}  // namespace hm
