/*
 * Turns requests from the toolbar, the Settings window and the confirmation windows into changes
 * of the saved settings, commands to the filtering worker and a new status line. Turning a mode on
 * only raises its confirmation flag; the confirmed change and every turning off write the setting
 * at once, and allowlist mode is applied at once while persistent mode waits for a restart.
 */
#include "app/window_actions.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "app/app_lists.hpp"
#include "app/logon_task.hpp"
#include "app/undo.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "wfp/filter_removal.hpp"

namespace hm {

namespace {

void disable_allowlist_mode(FirewallApp& app) {
  update_config(*app.settings, [](Config& config) { config.allowlist_mode = false; });
  request_apply(app);
}

void disable_persistent_mode(FirewallApp& app) {
  update_config(*app.settings, [](Config& config) { config.persistent_rules = false; });
  app.status_line = "Persistent mode disabled — restart to apply";
}

}  // namespace

bool carry_out_settings_requests(FirewallApp& app, const SettingsRequests& requests) {
  if (requests.allowlist_on) app.confirm_allowlist = true;
  if (requests.allowlist_off) disable_allowlist_mode(app);
  if (requests.persistent_on) app.confirm_persistent = true;
  if (requests.persistent_off) disable_persistent_mode(app);
  if (requests.remove_all_and_exit) remove_all_rules_before_exit(app);
  if (requests.start_with_windows) set_logon_task(app, *requests.start_with_windows);
  // Only the removal before exit makes the caller close the window.
  return requests.remove_all_and_exit;
}

std::string engine_status(const FirewallApp& app, std::string_view what) {
  return fmt::format("{}: {}", app.platform.texts.filters.status_prefix, what);
}

void set_blocking_paused(FirewallApp& app, bool paused) {
  if (paused) {
    send_wfp_command(app, WfpCommand{WfpCommand::Pause{}});
    app.status_line = engine_status(app, "paused");
  } else {
    send_wfp_command(app, WfpCommand{WfpCommand::Resume{}});
    app.status_line = engine_status(app, "resuming");
  }
}

void clear_wfp_filters(FirewallApp& app) {
  send_wfp_command(app, WfpCommand{WfpCommand::Clear{}});
  app.status_line = engine_status(app, "cleared");
}

void apply_pending_rules(FirewallApp& app) {
  request_apply(app);
  app.apply_pending = false;
  app.status_line = engine_status(app, "applying");
}

void remove_all_rules_before_exit(FirewallApp& app) {
  // Nothing queued at the worker, nor sent later in this frame, may install filters again once
  // they are removed.
  app.exit_requested = true;
  app.wfp.status->stop_installing();
  app.status_line = removed_persistent_status(remove_all_rules(app.platform.wfp_api.get()), app.platform.wfp_api.get());
}

std::vector<std::string> allowlist_candidates(const std::optional<std::filesystem::path>& own_executable,
                                              const std::vector<std::string>& system_programs) {
  std::vector<std::string> candidates;
  // The program's own path comes first, converted to UTF-8 lossily; the system programs follow in
  // their given order.
  if (own_executable) candidates.push_back(utf8_lossy(own_executable->string()));
  candidates.insert(candidates.end(), system_programs.begin(), system_programs.end());
  return candidates;
}

void enable_allowlist_mode(FirewallApp& app, const std::vector<std::string>& candidates) {
  update_blocklist(*app.settings, [&](Blocklist& rules) {
    std::unordered_set<std::string> allowed;
    // Existing entries go in lower-cased, so "C:\Tools\A.exe" counts as present when
    // "c:\tools\a.exe" is already allowed; insert's result also drops a repeat within the
    // candidates, and an added path keeps its own case.
    for (const std::string& path : rules.allowed_apps) allowed.insert(ascii_lower(path));
    for (const std::string& path : candidates)
      if (allowed.insert(ascii_lower(path)).second) rules.allowed_apps.push_back(path);
  });
  // The allowed programs are saved before the mode is turned on.
  update_config(*app.settings, [](Config& config) { config.allowlist_mode = true; });
  request_apply(app);
}

void enable_persistent_mode(FirewallApp& app) {
  update_config(*app.settings, [](Config& config) { config.persistent_rules = true; });
  app.status_line = "Persistent mode enabled — restart to apply";
}

void remove_leftover_rules(FirewallApp& app) {
  app.status_line = removed_leftover_status(remove_all_rules(app.platform.wfp_api.get()));
  // The count is zeroed, since the removal took every filter of the program.
  app.leftover_count = 0;
  // The removal takes this session's filters too; the worker puts the current ones back.
  request_apply(app);
}

void clear_all_rules(FirewallApp& app) {
  // The snapshot is taken before the lists are emptied, so undo brings back the full rule set.
  take_undo_snapshot(app, "Undo clear all");
  update_blocklist(*app.settings, [](Blocklist& rules) {
    rules.countries.clear();
    rules.app_rules.clear();
    rules.asns.clear();
    rules.blocked_apps.clear();
    rules.allowed_apps.clear();
    rules.watch.clear();
  });
  // Folder rules are walked again at once rather than at the next folder refresh.
  rescan_folder_rules(app.folder_rules, blocklist_snapshot(*app.settings), *app.platform.fs);
  sync_app_lists(app);
  request_apply(app);
  // Records the change time and shows the toast that offers the undo.
  note_rule_change(app, "Cleared blocklist");
}

}  // namespace hm
