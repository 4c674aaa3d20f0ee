/*
 * Builds the Processes tab's groups from the connection table. Connections are first counted per
 * process name and country under views into the table, then copied into sorted maps. The result is
 * optionally narrowed to one country, with a cache keyed by the table serial. The remaining
 * functions read a group's counts, or check the rule set, publisher patterns and alerts for one
 * executable, comparing paths while ignoring ASCII case.
 */
#include "app/process_groups.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "config/path_match.hpp"
#include "core/text.hpp"

namespace hm {

namespace {

constexpr std::string_view NO_COUNTRY = "?";

bool lists_path(std::span<const std::string> paths, std::string_view exe_path) {
  return std::ranges::any_of(paths, [&](const std::string& p) { return ascii_iequals(p, exe_path); });
}

}  // namespace

ProcessGroups group_processes(const ConnectionTable& table, const std::optional<std::string>& selected_country) {
  // Counted first under views into the table, so that a connection costs no allocation.
  struct Counts {
    std::string_view exe_path;
    std::unordered_map<std::string_view, std::uint32_t> countries;
  };
  std::unordered_map<std::string_view, Counts> by_name;
  for (const auto& [key, conn] : table) {
    // The first connection of a name creates its entry. The keys and exe_path are views into the
    // table's strings, which are copied out below before the function returns.
    Counts& counts = by_name[conn.process_name];
    // The first non-empty path is kept; a later connection of the same name with another path is
    // still counted in this group.
    if (counts.exe_path.empty()) counts.exe_path = conn.exe_path;
    // A connection without a country is counted under "?".
    ++counts.countries[conn.country ? std::string_view(*conn.country) : NO_COUNTRY];
  }
  ProcessGroups groups;
  for (const auto& [name, counts] : by_name) {
    // Copying into std::map gives owned strings and ascending byte order by name.
    ProcessGroup& group = groups[std::string(name)];
    group.exe_path = counts.exe_path;
    for (const auto& [country, count] : counts.countries) group.country_counts.emplace(country, count);
  }
  // Narrowing happens after counting, so a kept group still carries all its countries, not only
  // the selected one.
  if (selected_country) return narrow_process_groups(groups, *selected_country);
  return groups;
}

ProcessGroups narrow_process_groups(const ProcessGroups& all, const std::string& selected_country) {
  ProcessGroups narrowed;
  for (const auto& [name, group] : all)
    if (std::ranges::any_of(group.country_counts,
                            [&](const auto& count) { return ascii_iequals(count.first, selected_country); }))
      narrowed.emplace_hint(narrowed.end(), name, group);
  return narrowed;
}

const ProcessGroups& cached_process_groups(ProcessGroupsCache& cache, std::uint64_t serial, const ProcessGroups& all,
                                           const std::optional<std::string>& selected_country) {
  // Without a country, `all` itself is returned and the cache is left alone.
  if (!selected_country) return all;
  // The cache starts with no country, so a first call with "DE" rebuilds even at serial 0. After
  // that, a new table serial or another country rebuilds it.
  if (cache.serial != serial || cache.selected_country != selected_country) {
    cache.narrowed = narrow_process_groups(all, *selected_country);
    cache.serial = serial;
    cache.selected_country = selected_country;
  }
  return cache.narrowed;
}

std::uint32_t group_total(const ProcessGroup& group) {
  return std::accumulate(group.country_counts.begin(), group.country_counts.end(), std::uint32_t{0},
                         [](std::uint32_t sum, const auto& count) { return sum + count.second; });
}

std::uint32_t group_count_for(const ProcessGroup& group, std::string_view code) {
  // The map's keys are case-sensitive, so the scan finds the first match in byte order. With both
  // "DE" and "de" present, the count under "DE" is returned.
  for (const auto& [country, count] : group.country_counts)
    if (ascii_iequals(country, code)) return count;
  return 0;
}

ProcessRuleState process_rule_state(const Blocklist& rules, std::string_view exe_path) {
  ProcessRuleState state;
  state.allowed = lists_path(rules.allowed_apps, exe_path);
  state.blocked = std::ranges::any_of(rules.blocked_apps,
                                      [&](const AppBlock& b) { return ascii_iequals(b.exe_path, exe_path); });
  // Every watch entry for the path is visited; any one of them sets watching. A mode other than
  // Watch sets blocked even without a blocked_apps entry.
  for (const WatchEntry& entry : rules.watch) {
    if (!ascii_iequals(entry.path, exe_path)) continue;
    state.watching = true;
    if (entry.policy.mode != WatchPolicy::Mode::Watch) state.blocked = true;
  }
  return state;
}

std::optional<std::string> block_reason(const Blocklist& rules, const Config& config,
                                        const std::unordered_map<std::string, SignerInfo>& exe_signers,
                                        std::span<const Alert> alerts, std::string_view exe_path,
                                        const FileSystem& fs) {
  // Entries are checked in order and the first match decides. An entry taken as a folder by
  // rule_names_folder matches any path inside it; any other entry must equal the path, ignoring
  // ASCII case.
  for (const AppBlock& item : rules.blocked_apps) {
    if (!rule_names_folder(item.kind, item.exe_path, fs)) {
      if (ascii_iequals(item.exe_path, exe_path)) return "app rule";
    } else if (path_in_folder(item.exe_path, exe_path)) {
      return fmt::format("folder rule: {}", item.exe_path);
    }
  }
  // The signer map is looked up by the exact path string, so a path differing only in case finds
  // no signer.
  if (auto it = exe_signers.find(std::string(exe_path)); it != exe_signers.end()) {
    const SignerStatus& status = it->second.status;
    // Only a Signed status is checked against the blocked-publisher patterns.
    if (status.kind == SignerStatus::Kind::Signed && matches_any_pattern(config.blocked_publishers, status.text))
      return fmt::format("blocked publisher: {}", status.text);
  }
  const bool alert_blocked = std::ranges::any_of(alerts, [&](const Alert& alert) {
    return alert.status == AlertStatus::Blocked && ascii_iequals(alert.exe_path, exe_path);
  });
  // Alerts are checked last, so this reason appears only when no rule and no publisher matched.
  if (alert_blocked) return "baseline alert";
  return std::nullopt;
}

std::string signer_text(const std::optional<SignerInfo>& signer) {
  // No signer info yet means the check has not finished.
  if (!signer) return "signer: checking…";
  switch (signer->status.kind) {
    case SignerStatus::Kind::Signed: return fmt::format("signed: {}", signer->status.text);
    case SignerStatus::Kind::Unsigned: return "unsigned";
    case SignerStatus::Kind::Invalid: return "invalid signature";
    case SignerStatus::Kind::Error: return fmt::format("signer error: {}", signer->status.text);
  }
  // Reached only for a kind outside the listed cases.
  return {};
}

}  // namespace hm
