/*
 * Loads an import file into app.pending_import, previews its effect and then merges or replaces
 * the rule set. Merges skip entries already held, ignoring ASCII case, by comparing lower-cased
 * sets. Imported blocked apps that match an existing path have their missing exceptions added to
 * that block. The preview is cached by blocklist revision. Both merge and replace take an undo
 * snapshot, update the rule set and then call enforce_imported.
 */
#include "app/blocklist_import.hpp"

#include <unordered_map>
#include <unordered_set>

#include "app/app_lists.hpp"
#include "app/undo.hpp"
#include "config/import_summary.hpp"
#include "platform/files.hpp"
#include "core/text.hpp"

namespace hm {

namespace {

// The texts of a list in ASCII lower case, for duplicate checks that ignore ASCII case.
std::unordered_set<std::string> lower_set(const std::vector<std::string>& list) {
  std::unordered_set<std::string> keys;
  keys.reserve(list.size());
  // Texts equal apart from ASCII case collapse into a single key.
  for (const std::string& item : list) keys.insert(ascii_lower(item));
  return keys;
}

// Appends each text of `imported` whose ASCII lower case `list` lacks, as `as_added` makes it.
template <typename AsAdded>
void append_missing_texts(std::vector<std::string>& list, const std::vector<std::string>& imported,
                          AsAdded as_added) {
  std::unordered_set<std::string> held = lower_set(list);
  for (const std::string& text : imported)
    if (held.insert(ascii_lower(text)).second) list.push_back(as_added(text));
}

void append_missing_numbers(std::vector<std::uint32_t>& list, const std::vector<std::uint32_t>& imported) {
  std::unordered_set<std::uint32_t> held(list.begin(), list.end());
  // The same set removes duplicates within the imported numbers, so each number is appended at
  // most once.
  for (std::uint32_t value : imported)
    if (held.insert(value).second) list.push_back(value);
}

void merge_app_blocks(std::vector<AppBlock>& apps, const std::vector<AppBlock>& imported) {
  std::unordered_map<std::string, std::size_t> index_of;
  index_of.reserve(apps.size() + imported.size());
  // try_emplace keeps the first index when existing blocks already share a path apart from case,
  // so imports merge into the earliest one.
  for (std::size_t i = 0; i < apps.size(); ++i) index_of.try_emplace(ascii_lower(apps[i].exe_path), i);
  for (const AppBlock& block : imported) {
    // A new path is mapped to the index it is about to take. A later imported block with the same
    // path, such as "c:\a.exe" after "C:\A.exe", then merges its exceptions into that block.
    auto [it, added] = index_of.try_emplace(ascii_lower(block.exe_path), apps.size());
    if (added) {
      apps.push_back(block);
      continue;
    }
    AppBlock& same_app = apps[it->second];
    // Exception country codes are appended as written, unlike the top-level countries, which are
    // upper-cased.
    append_missing_texts(same_app.exceptions_cc, block.exceptions_cc, [](const std::string& code) { return code; });
    append_missing_numbers(same_app.exceptions_asn, block.exceptions_asn);
  }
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
  // The preview starts empty with no revision, so the first call to pending_import_preview
  // computes it.
  app.pending_import = PendingImport{path, std::move(*parsed), {}, std::nullopt};
}

void merge_blocklist(Blocklist& rules, const Blocklist& imported) {
  // Countries are upper-cased as they are added, so "de" is stored as "DE".
  append_missing_texts(rules.countries, imported.countries, [](const std::string& code) { return ascii_upper(code); });
  append_missing_numbers(rules.asns, imported.asns);
  merge_app_blocks(rules.blocked_apps, imported.blocked_apps);
  append_missing_texts(rules.allowed_apps, imported.allowed_apps, [](const std::string& path) { return path; });
}

ImportPreview import_preview(const Blocklist& current, const Blocklist& imported) {
  const BlocklistChangeCounts replace = count_blocklist_changes(current, imported, true);
  // A merge adds what a replace adds, and removes nothing.
  BlocklistChangeCounts merge;
  merge.countries_added = replace.countries_added;
  merge.asns_added = replace.asns_added;
  merge.apps_added = replace.apps_added;
  merge.allowed_added = replace.allowed_added;
  return {format_change_summary(merge), format_change_summary(replace)};
}

const ImportPreview& pending_import_preview(FirewallApp& app) {
  PendingImport& pending = *app.pending_import;
  const std::uint64_t revision = blocklist_revision(*app.settings);
  // The empty revision never equals a real one, so the first call always computes. Any later
  // change to the rule set bumps the revision and forces a new preview.
  if (pending.preview_revision != revision) {
    pending.preview = import_preview(blocklist_snapshot(*app.settings), pending.blocklist);
    pending.preview_revision = revision;
  }
  return pending.preview;
}

void merge_import(FirewallApp& app, const Blocklist& imported) {
  take_undo_snapshot(app, "Undo import (merge)");
  update_blocklist(*app.settings, [&](Blocklist& rules) { merge_blocklist(rules, imported); });
  enforce_imported(app, "Blocklist merged");
}

void replace_import(FirewallApp& app, Blocklist imported) {
  take_undo_snapshot(app, "Undo import (replace)");
  // The imported rule set is moved in whole, dropping watch entries and switches the current set
  // had.
  update_blocklist(*app.settings, [&](Blocklist& rules) { rules = std::move(imported); });
  enforce_imported(app, "Blocklist replaced");
}

}  // namespace hm
