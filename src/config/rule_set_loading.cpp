#include "config/rule_set_loading.hpp"

#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"

namespace hm {

namespace {

bool already_watched(const Blocklist& b, const std::string& path) {
  for (const auto& entry : b.watch)
    if (entry.path.size() == path.size() && ascii_iequals(entry.path, path)) return true;
  return false;
}

void migrate_item(Blocklist& b, const std::string& path, AppRuleKind kind, std::vector<std::string> countries,
                  std::vector<std::uint32_t> asns, UtcTime now) {
  if (path.empty() || already_watched(b, path)) return;
  WatchEntry entry;
  entry.id = take_next_watch_id(b.watch_next_id);
  entry.path = path;
  entry.kind = kind;
  entry.policy = WatchPolicy::allow_only(std::move(countries), std::move(asns));
  entry.created = now;
  entry.updated = now;
  b.watch.push_back(std::move(entry));
}

}  // namespace

Blocklist load_blocklist(const std::filesystem::path& path, std::optional<UnreadableFile>& unreadable) {
  unreadable.reset();
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) {
    Blocklist empty;
    (void)save_blocklist(path, empty);
    return empty;
  }
  auto bytes = read_file(path, BLOCKLIST_FILE_MAX_BYTES);
  if (!bytes) {
    unreadable = UnreadableFile{path, bytes.error(), {}, true};
    return {};
  }
  auto blocklist = parse_blocklist(*bytes);
  if (!blocklist) {
    unreadable = UnreadableFile{path, blocklist.error().text(), {}};
    return {};
  }
  return *blocklist;
}

Blocklist load_blocklist(const std::filesystem::path& path) {
  std::optional<UnreadableFile> unreadable;
  return load_blocklist(path, unreadable);
}

void migrate_legacy_rules(Blocklist& blocklist, const std::filesystem::path& path, const UtcClock& clock) {
  if (blocklist.blocked_apps.empty() && blocklist.app_rules.empty()) return;
  const UtcTime now = clock();
  auto blocked = std::move(blocklist.blocked_apps);
  auto rules = std::move(blocklist.app_rules);
  blocklist.blocked_apps.clear();
  blocklist.app_rules.clear();
  for (auto& item : blocked)
    migrate_item(blocklist, item.exe_path, item.kind, std::move(item.exceptions_cc), std::move(item.exceptions_asn), now);
  for (auto& item : rules) migrate_item(blocklist, item.exe_path, item.kind, std::move(item.countries), {}, now);
  (void)save_blocklist(path, blocklist);
}

}  // namespace hm
