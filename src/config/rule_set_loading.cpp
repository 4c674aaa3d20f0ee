#include "config/rule_set_loading.hpp"

#include <algorithm>
#include <cstddef>
#include <system_error>

#include "platform/files.hpp"
#include "core/text.hpp"

namespace hm {

namespace {

// The first watch entry of the path, ASCII case ignored; the end when none has it.
std::vector<WatchEntry>::iterator watched(Blocklist& b, const std::string& path) {
  return std::ranges::find_if(
      b.watch, [&](const WatchEntry& entry) { return entry.path.size() == path.size() && ascii_iequals(entry.path, path); });
}

template <class T>
bool keep_only(std::vector<T>& kept, const std::vector<T>& allowed) {
  return std::erase_if(kept, [&](const T& item) { return std::ranges::find(allowed, item) == allowed.end(); }) > 0;
}

// A legacy block of a path the user also watches: the entry becomes as strict as the block, so
// the block is not lost. A Watch entry takes the block's exceptions; an AllowOnly entry keeps
// only what both allow (which is the block's lists whenever they are the narrower); BlockAll
// stays.
void keep_the_block(WatchEntry& entry, const std::vector<std::string>& countries,
                    const std::vector<std::uint32_t>& asns, UtcTime now) {
  WatchPolicy& policy = entry.policy;
  switch (policy.mode) {
    case WatchPolicy::Mode::BlockAll: return;
    case WatchPolicy::Mode::Watch: policy = WatchPolicy::allow_only(countries, asns); break;
    case WatchPolicy::Mode::AllowOnly: {
      const bool fewer_countries = keep_only(policy.countries, countries);
      if (!keep_only(policy.asns, asns) && !fewer_countries) return;
      break;
    }
  }
  entry.updated = now;
}

// `user_entries`: how many watch entries were there before the migration began.
void migrate_item(Blocklist& b, std::size_t user_entries, const std::string& path, AppRuleKind kind,
                  std::vector<std::string> countries, std::vector<std::uint32_t> asns, UtcTime now) {
  if (path.empty()) return;
  if (auto entry = watched(b, path); entry != b.watch.end()) {
    // Of two legacy items of one path, the first made the entry and the later is dropped.
    if (entry - b.watch.begin() < static_cast<std::ptrdiff_t>(user_entries)) keep_the_block(*entry, countries, asns, now);
    return;
  }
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
  const std::size_t user_entries = blocklist.watch.size();
  for (auto& item : blocked)
    migrate_item(blocklist, user_entries, item.exe_path, item.kind, std::move(item.exceptions_cc),
                 std::move(item.exceptions_asn), now);
  for (auto& item : rules)
    migrate_item(blocklist, user_entries, item.exe_path, item.kind, std::move(item.countries), {}, now);
  (void)save_blocklist(path, blocklist);
}

}  // namespace hm
