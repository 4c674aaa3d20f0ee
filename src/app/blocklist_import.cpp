#include "app/blocklist_import.hpp"

#include <algorithm>

#include "app/app_lists.hpp"
#include "app/undo.hpp"
#include "config/import_summary.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace hm {

namespace {

bool holds_ignoring_case(const std::vector<std::string>& list, std::string_view text) {
  return std::ranges::any_of(list, [&](const std::string& item) { return ascii_iequals(item, text); });
}

template <typename T>
void append_missing(std::vector<T>& list, const T& value) {
  if (std::ranges::find(list, value) == list.end()) list.push_back(value);
}

void merge_app_block(std::vector<AppBlock>& apps, const AppBlock& imported) {
  auto same_app = std::ranges::find_if(apps, [&](const AppBlock& app) { return ascii_iequals(app.exe_path, imported.exe_path); });
  if (same_app == apps.end()) {
    apps.push_back(imported);
    return;
  }
  for (const std::string& code : imported.exceptions_cc)
    if (!holds_ignoring_case(same_app->exceptions_cc, code)) same_app->exceptions_cc.push_back(code);
  for (std::uint32_t asn : imported.exceptions_asn) append_missing(same_app->exceptions_asn, asn);
}

// The rule set is enforced at once, as every import changes application rules.
void enforce_imported(FirewallApp& app, std::string toast) {
  rescan_folder_rules(app.folder_rules, blocklist_snapshot(*app.settings), *app.platform.fs);
  sync_app_lists(app);
  request_apply(app);
  note_rule_change(app, std::move(toast));
}

}  // namespace

void load_import_file(FirewallApp& app, const std::filesystem::path& path) {
  // The file has blocklist.json's format, and its limit: a FIFO or a huge file is refused at
  // once rather than holding up the frame.
  auto bytes = read_file(path, BLOCKLIST_FILE_MAX_BYTES);
  if (!bytes) {
    app.status_line = "Import failed: " + bytes.error();
    return;
  }
  auto parsed = parse_blocklist(*bytes, app.platform.utc_clock);
  if (!parsed) {
    app.status_line = "Import failed: " + parsed.error().text();
    return;
  }
  app.pending_import = PendingImport{path, std::move(*parsed)};
}

void merge_blocklist(Blocklist& rules, const Blocklist& imported) {
  for (const std::string& code : imported.countries)
    if (!holds_ignoring_case(rules.countries, code)) rules.countries.push_back(ascii_upper(code));
  for (std::uint32_t asn : imported.asns) append_missing(rules.asns, asn);
  for (const AppBlock& block : imported.blocked_apps) merge_app_block(rules.blocked_apps, block);
  for (const std::string& path : imported.allowed_apps)
    if (!holds_ignoring_case(rules.allowed_apps, path)) rules.allowed_apps.push_back(path);
}

ImportPreview import_preview(const Blocklist& current, const Blocklist& imported) {
  return {format_change_summary(count_blocklist_changes(current, imported, false)),
          format_change_summary(count_blocklist_changes(current, imported, true))};
}

void merge_import(FirewallApp& app, const Blocklist& imported) {
  take_undo_snapshot(app, "Undo import (merge)");
  update_blocklist(*app.settings, [&](Blocklist& rules) { merge_blocklist(rules, imported); });
  enforce_imported(app, "Blocklist merged");
}

void replace_import(FirewallApp& app, Blocklist imported) {
  take_undo_snapshot(app, "Undo import (replace)");
  update_blocklist(*app.settings, [&](Blocklist& rules) { rules = std::move(imported); });
  enforce_imported(app, "Blocklist replaced");
}

}  // namespace hm
