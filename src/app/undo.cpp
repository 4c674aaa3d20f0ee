/*
 * Keeps one saved rule set on the application object for undo: each snapshot replaces the last,
 * undo consumes it, and keep_change_toast drops it with the toast, so undo is offered only while
 * the toast shows.
 */
#include "app/undo.hpp"

#include "app/app_lists.hpp"

namespace hm {

void take_undo_snapshot(FirewallApp& app, std::string label) {
  app.undo_snapshot = blocklist_snapshot(*app.settings);
  app.undo_label = std::move(label);
}

void set_change_toast(FirewallApp& app, std::string text) {
  app.change_toast = ChangeToast{std::move(text), app.platform.mono_clock()};
}

void note_rule_change(FirewallApp& app, std::string toast_text) {
  app.last_rule_change = app.platform.mono_clock();
  set_change_toast(app, std::move(toast_text));
}

void undo_last_change(FirewallApp& app) {
  if (!app.undo_snapshot) return;
  // Taken out before use, so a second undo does nothing.
  Blocklist restored = std::move(*app.undo_snapshot);
  app.undo_snapshot.reset();
  update_blocklist(*app.settings, [&](Blocklist& rules) { rules = std::move(restored); });
  // A restored folder rule or watch entry is enforced now, not at the next folder refresh.
  rescan_folder_rules(app.folder_rules, blocklist_snapshot(*app.settings), *app.platform.fs);
  sync_app_lists(app);
  request_apply(app);
  app.undo_label.reset();
  set_change_toast(app, "Undone");
}

bool keep_change_toast(FirewallApp& app) {
  if (!app.change_toast) return false;
  // Truncated to whole seconds: at 5.9 s the age is 5 and the toast stays; it goes at 6.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(app.platform.mono_clock() - app.change_toast->shown_at);
  if (age < UNDO_WINDOW_SECS) return true;
  app.change_toast.reset();
  app.undo_snapshot.reset();
  app.undo_label.reset();
  return false;
}

}  // namespace hm
