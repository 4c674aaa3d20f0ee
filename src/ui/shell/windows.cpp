/*
 * Draws each floating window of the main window once per frame, always in the same order; only the
 * settings window receives the frame's window shell.
 */
#include "ui/shell/windows.hpp"

#include "ui/panels/block_app_window.hpp"
#include "ui/panels/import_window.hpp"
#include "ui/shell/about_window.hpp"
#include "ui/shell/confirm_windows.hpp"
#include "ui/shell/settings_window.hpp"

namespace hm {

void draw_windows(FirewallApp& app, FrameContext& ctx) {
  show_about_window(app);
  show_settings_window(app, ctx.shell);
  show_allowlist_confirm(app);
  show_block_app_window(app);
  show_persistent_confirm(app);
  show_leftover_rules_window(app);
  show_import_window(app);
  show_clear_all_confirm(app);
}

}  // namespace hm
