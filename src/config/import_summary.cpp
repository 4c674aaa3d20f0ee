/*
 * Counts how two rule sets differ by turning each compared list into a sorted set, then counting
 * the members one side has that the other lacks. Additions are the imported members missing from
 * the current set. Removals swap the two sides and are computed only on request.
 * format_change_summary joins the non-zero counts into one line.
 */
#include "config/import_summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace hm {

namespace {

// Each list sorted and without repeats: two of them compare in one pass.
template <typename T>
std::vector<T> sorted_unique(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

template <typename Item, typename Key>
std::vector<std::string> sorted_keys(const std::vector<Item>& items, Key key) {
  std::vector<std::string> keys;
  keys.reserve(items.size());
  // The key function picks and case-folds the compared text of each item; the items themselves are
  // not kept.
  for (const Item& item : items) keys.push_back(key(item));
  return sorted_unique(std::move(keys));
}

struct ComparedSets {
  std::vector<std::string> countries;
  std::vector<std::uint32_t> asns;
  std::vector<std::string> apps;
  std::vector<std::string> allowed;

  // Case is folded before sorting, so entries that differ only in ASCII case count once: "de" and
  // "DE" are one country, and "C:\App.exe" and "c:\app.exe" are one app.
  explicit ComparedSets(const Blocklist& rules)
      : countries(sorted_keys(rules.countries, [](const std::string& code) { return ascii_upper(code); })),
        asns(sorted_unique(rules.asns)),
        apps(sorted_keys(rules.blocked_apps, [](const AppBlock& app) { return ascii_lower(app.exe_path); })),
        allowed(sorted_keys(rules.allowed_apps, [](const std::string& path) { return ascii_lower(path); })) {}
};

// Members of `from` that `other` lacks; both sorted without repeats.
template <typename T>
std::uint64_t count_missing(const std::vector<T>& from, const std::vector<T>& other) {
  std::uint64_t count = 0;
  auto o = other.begin();
  for (const T& member : from) {
    while (o != other.end() && *o < member) ++o;
    if (o == other.end() || member < *o) ++count;
  }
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
    // fmt::runtime is needed because each format text is held in a string_view rather than a
    // literal that can be checked at compile time.
    summary += fmt::format(fmt::runtime(format), count);
  }
  return summary.empty() ? "no changes" : summary;
}

}  // namespace hm
