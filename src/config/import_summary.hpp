#pragma once
// What importing a rule set would change, counted and said in a few words for the import window.
#include <cstdint>
#include <string>

#include "config/blocklist.hpp"

namespace hm {

struct BlocklistChangeCounts {
  std::uint64_t countries_added = 0;
  std::uint64_t countries_removed = 0;
  std::uint64_t asns_added = 0;
  std::uint64_t asns_removed = 0;
  std::uint64_t apps_added = 0;
  std::uint64_t apps_removed = 0;
  std::uint64_t allowed_added = 0;
  std::uint64_t allowed_removed = 0;

  bool operator==(const BlocklistChangeCounts&) const = default;
};

// Compares countries (ASCII upper case), AS numbers, blocked applications by path and allowed
// applications (both ASCII lower case), each as a set. Removals are counted only when
// `with_removals` is set: a merge never removes anything.
BlocklistChangeCounts count_blocklist_changes(const Blocklist& current, const Blocklist& imported, bool with_removals);

// "+2 countries, -1 ASNs, +1 apps" for the counts that are not 0, in field order; "no changes"
// when every count is 0.
std::string format_change_summary(const BlocklistChangeCounts& counts);

}  // namespace hm
