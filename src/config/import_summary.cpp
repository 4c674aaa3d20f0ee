#include "config/import_summary.hpp"

#include <fmt/format.h>

#include <set>
#include <string_view>

#include "core/text.hpp"

namespace hm {

namespace {

struct ComparedSets {
  std::set<std::string> countries;
  std::set<std::uint32_t> asns;
  std::set<std::string> apps;
  std::set<std::string> allowed;

  explicit ComparedSets(const Blocklist& rules) : asns(rules.asns.begin(), rules.asns.end()) {
    for (const std::string& code : rules.countries) countries.insert(ascii_upper(code));
    for (const AppBlock& app : rules.blocked_apps) apps.insert(ascii_lower(app.exe_path));
    for (const std::string& path : rules.allowed_apps) allowed.insert(ascii_lower(path));
  }
};

// Members of `from` that `other` lacks.
template <typename T>
std::uint64_t count_missing(const std::set<T>& from, const std::set<T>& other) {
  std::uint64_t count = 0;
  for (const T& member : from)
    if (!other.contains(member)) ++count;
  return count;
}

}  // namespace

BlocklistChangeCounts count_blocklist_changes(const Blocklist& current, const Blocklist& imported, bool with_removals) {
  const ComparedSets before(current);
  const ComparedSets after(imported);
  BlocklistChangeCounts counts;
  counts.countries_added = count_missing(after.countries, before.countries);
  counts.asns_added = count_missing(after.asns, before.asns);
  counts.apps_added = count_missing(after.apps, before.apps);
  counts.allowed_added = count_missing(after.allowed, before.allowed);
  if (with_removals) {
    counts.countries_removed = count_missing(before.countries, after.countries);
    counts.asns_removed = count_missing(before.asns, after.asns);
    counts.apps_removed = count_missing(before.apps, after.apps);
    counts.allowed_removed = count_missing(before.allowed, after.allowed);
  }
  return counts;
}

std::string format_change_summary(const BlocklistChangeCounts& counts) {
  const std::pair<std::uint64_t, std::string_view> pieces[] = {
      {counts.countries_added, "+{} countries"}, {counts.countries_removed, "-{} countries"},
      {counts.asns_added, "+{} ASNs"},           {counts.asns_removed, "-{} ASNs"},
      {counts.apps_added, "+{} apps"},           {counts.apps_removed, "-{} apps"},
      {counts.allowed_added, "+{} allowed"},     {counts.allowed_removed, "-{} allowed"},
  };
  std::string summary;
  for (const auto& [count, format] : pieces) {
    if (count == 0) continue;
    if (!summary.empty()) summary += ", ";
    summary += fmt::format(fmt::runtime(format), count);
  }
  return summary.empty() ? "no changes" : summary;
}

}  // namespace hm
