/*
 * Runs the two tabs' file dialogs as background tasks, one optional slot per tab. open_file_dialog
 * builds the request for a purpose and fills the slot, and take_file_dialog_answers polls both
 * slots once per frame. A finished dialog empties its slot; then either its error goes to the
 * status line, or its chosen path is exported to, imported from, or added as a watch entry.
 */
#include "app/rule_dialogs.hpp"

#include "app/app_lists.hpp"
#include "app/blocklist_export.hpp"
#include "app/blocklist_import.hpp"
#include "core/utf8.hpp"

namespace hm {

namespace {

const FileTypeFilter BLOCKLIST_FILTER{"blocklist", "json"};

FileDialogRequest dialog_request(const FirewallApp& app, FileDialogPurpose purpose) {
  switch (purpose) {
    case FileDialogPurpose::ExportBlocklist:
      // The suggested file name is built from the current UTC time.
      return {FileDialogKind::Save, {BLOCKLIST_FILTER}, export_file_name(app.platform.utc_clock())};
    case FileDialogPurpose::ImportBlocklist: return {FileDialogKind::Open, {BLOCKLIST_FILTER}, {}};
    case FileDialogPurpose::BlockExe:
    // Both program purposes use the platform's program filter; folder purposes need no filter.
    case FileDialogPurpose::WatchExe: return {FileDialogKind::Open, {app.platform.texts.programs.dialog_filter}, {}};
    case FileDialogPurpose::BlockFolder:
    case FileDialogPurpose::WatchFolder: return {FileDialogKind::Folder, {}, {}};
  }
  // Reached only for a purpose outside the listed cases; an empty request is returned.
  return {};
}

// A program or folder chosen to be blocked or watched: nothing is added when the path is
// watched already, yet the rules are enforced again and the change time restarts.
void add_chosen_entry(FirewallApp& app, const std::string& chosen, AppRuleKind kind, WatchPolicy policy) {
  // The chosen path goes through utf8_lossy before it becomes a rule path.
  const std::string path = utf8_lossy(chosen);
  const UtcTime now = app.platform.utc_clock();
  update_blocklist(*app.settings, [&](Blocklist& rules) { add_watch_entry(rules, path, kind, std::move(policy), now); });
  rescan_folder_rules(app.folder_rules, blocklist_snapshot(*app.settings), *app.platform.fs);
  sync_app_lists(app);
  request_apply(app);
  // Unlike watch_executable, no toast is shown; only the monotonic change time is set.
  app.last_rule_change = app.platform.mono_clock();
}

void carry_out(FirewallApp& app, FileDialogPurpose purpose, const std::string& path) {
  switch (purpose) {
    case FileDialogPurpose::ExportBlocklist: export_blocklist(app, path); break;
    case FileDialogPurpose::ImportBlocklist: load_import_file(app, path); break;
    case FileDialogPurpose::BlockExe: add_chosen_entry(app, path, AppRuleKind::Exe, WatchPolicy::block_all()); break;
    case FileDialogPurpose::BlockFolder:
      add_chosen_entry(app, path, AppRuleKind::Folder, WatchPolicy::block_all());
      break;
    case FileDialogPurpose::WatchExe: add_chosen_entry(app, path, AppRuleKind::Exe, WatchPolicy::watch()); break;
    case FileDialogPurpose::WatchFolder: add_chosen_entry(app, path, AppRuleKind::Folder, WatchPolicy::watch()); break;
  }
}

// A dialog that could not be shown at all is said in the status line, in the words of the
// operation it was for where it has them.
void report_failure(FirewallApp& app, FileDialogPurpose purpose, const std::string& error) {
  switch (purpose) {
    case FileDialogPurpose::ExportBlocklist: app.status_line = "Export failed: " + error; break;
    case FileDialogPurpose::ImportBlocklist: app.status_line = "Import failed: " + error; break;
    // Other purposes show the error text as it is.
    default: app.status_line = error; break;
  }
}

void take_answer(FirewallApp& app, std::optional<FileDialogTask>& slot) {
  if (!slot) return;
  // The poll does not wait. With no answer yet, the slot stays filled and is polled again next
  // frame.
  std::optional<FileDialogOutcome> outcome = slot->try_take_outcome();
  if (!outcome) return;
  // The purpose is read before the slot is reset, since the task is gone afterwards. Resetting
  // first lets the tab open a new dialog even while this answer is carried out.
  const FileDialogPurpose purpose = slot->purpose();
  slot.reset();
  // A failed outcome reports its error; a success holding no path means the dialog was cancelled
  // and nothing happens; otherwise the path is carried out.
  if (!*outcome) {
    report_failure(app, purpose, outcome->error());
  } else if (**outcome) {
    carry_out(app, purpose, ***outcome);
  }
}

}  // namespace

void open_file_dialog(FirewallApp& app, std::optional<FileDialogTask>& slot, FileDialogPurpose purpose) {
  // While this slot holds a dialog, another request is dropped without a message.
  if (slot) return;
  // Without a dialog service the failure is reported at once and the slot stays empty.
  if (!app.platform.file_dialogs) {
    report_failure(app, purpose, "file dialogs are not available");
    return;
  }
  slot.emplace(purpose, app.platform.file_dialogs, dialog_request(app, purpose));
}

void take_file_dialog_answers(FirewallApp& app) {
  // Both slots are polled every frame, whichever tab is shown.
  take_answer(app, app.blocked_view.file_dialog);
  take_answer(app, app.watch_alerts_view.file_dialog);
}

}  // namespace hm
