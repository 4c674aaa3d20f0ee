/*
 * Watches one executable for every part of the window that offers it, running the full change
 * sequence in one place and ending with a toast.
 */
#include "app/rule_actions.hpp"

#include <fmt/format.h>

#include "app/app_lists.hpp"
#include "app/display_text.hpp"
#include "app/undo.hpp"

namespace hm {

void watch_executable(FirewallApp& app, const std::string& exe_path) {
  const UtcTime now = app.platform.utc_clock();
  update_blocklist(*app.settings, [&](Blocklist& rules) {
    add_watch_entry(rules, exe_path, AppRuleKind::Exe, WatchPolicy::watch(), now);
  });
  // The rules are saved first, so the snapshot contains the new entry when folder rules are
  // rescanned. Only then are the application lists synced and the apply requested.
  rescan_folder_rules(app.folder_rules, blocklist_snapshot(*app.settings), *app.platform.fs);
  sync_app_lists(app);
  request_apply(app);
  note_rule_change(app, fmt::format("Watching {}", path_display_text(exe_path)));
}

}  // namespace hm
