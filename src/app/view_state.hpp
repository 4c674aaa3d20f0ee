#pragma once
// What the window remembers between frames beyond the shared state: the open dialogs, the
// change toast, and the view state of each tab. Plain data, owned by the application object.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/asn_rules.hpp"
#include "app/file_dialog_task.hpp"
#include "config/blocklist.hpp"
#include "core/mono_clock.hpp"

namespace hm {

struct ChangeToast {
  std::string text;
  MonoTime shown_at;
};

// The answer of a confirmation window in one frame, set by its buttons.
struct ConfirmRequest {
  bool confirm = false;
  bool cancel = false;
};

// The open "Block app (no internet)" window.
struct BlockAppDialog {
  std::string exe_path;  // as chosen, not trimmed
  std::string country_input;
  std::string asn_input;
  std::vector<std::string> exception_countries;
  std::vector<std::uint32_t> exception_asns;
};

struct ImportPreview {
  std::string merge;    // what a merge would change
  std::string replace;  // what a replace would change, removals included
};

// A blocklist file chosen with "Import…" and parsed, waiting for the "Import blocklist" window.
struct PendingImport {
  std::filesystem::path path;
  Blocklist blocklist;
  // Computed for the rules of this revision (see SettingsState), again when they change.
  ImportPreview preview;
  std::optional<std::uint64_t> preview_revision;
};

struct ConnectionsView {
  std::string search_text;
  bool show_closing = false;
};

struct ProcessesView {
  // How high each group stood when last laid out; a group out of view takes that room unlaid.
  std::unordered_map<std::string, float> group_heights;
};
// The tab's file dialog while it is open (export, import, add a program or folder).
struct BlockedView {
  std::optional<FileDialogTask> file_dialog;
};
struct IspsView {
  std::string asn_text;  // the "Add ASN" field
  AsnPrefixCounts prefix_counts;
};
struct LogView {};
struct WatchAlertsView {
  std::optional<FileDialogTask> file_dialog;  // adding a program or folder to the watch list
  // How high the watch list's cards stood in the last frame; the list's area is sized by it.
  float watch_list_height = 0;
  // The room each alert card took when last laid out, by position in the list, so cards
  // out of view take their room without being laid out.
  std::vector<float> alert_card_heights;
};

}  // namespace hm
