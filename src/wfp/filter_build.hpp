#pragma once
// Turning the rule set, the alert blocks and the application lists into the complete, ordered
// list of filters the program wants installed.
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "config/blocklist.hpp"
#include "lokar/ip_tables.hpp"
#include "lokar/range_set.hpp"
#include "platform/file_system.hpp"
#include "wfp/filter_inputs.hpp"
#include "wfp/filter_set.hpp"

namespace hm {

// The payload of an apply: a copy of the rule set, the shared IP tables and the allowlist flag.
struct RuleSet {
  Blocklist blocklist;
  std::shared_ptr<const IpTables> tables;  // null counts as both tables absent
  bool allowlist = false;
};

// Above this many filters, filters sharing a merge key are joined into common ranges.
inline constexpr std::size_t FILTER_MERGE_THRESHOLD = 20000;

// Families in their fixed order: countries, AS numbers, legacy application rules, the
// application block list (watch entries first, then blocked applications not already named),
// frozen watched applications, snapshot permits, blocked publishers, allowlist mode, alert
// blocks; then the merge when the list is larger than FILTER_MERGE_THRESHOLD. A family whose
// table is absent is left out. `fs` answers whether a rule's path names a directory.
FilterSet build_filter_set(const Blocklist& blocklist, const IpTables& tables, bool allowlist,
                           std::span<const AlertBlock> alert_blocks, const AppLists& app_lists,
                           const FileSystem& fs);
// The same into `set`, whose storage is reused: the worker keeps one set across applies, since
// first-touching the memory of a set of some 100,000 filters costs more than building it.
void rebuild_filter_set(FilterSet& set, const Blocklist& blocklist, const IpTables& tables, bool allowlist,
                        std::span<const AlertBlock> alert_blocks, const AppLists& app_lists, const FileSystem& fs);

// Appends the permits that let the application `item` reach its excepted countries, then its
// excepted AS numbers, special-purpose space left out.
void app_exception_filters(FilterList& filters, const IpTables& tables,
                           std::span<const Ipv4Range> never_block_v4, std::span<const Ipv6Range> never_block_v6,
                           const AppBlock& item);

// When `filters` holds more than FILTER_MERGE_THRESHOLD filters: one filter per joined range of
// each merge key (weight, action, application path, IPv6, group key), the IPv4 ranges in key
// order, then the IPv6 ranges, then the filters without range; names and other fields are
// those of each key's first filter. Smaller lists stay as they are.
void merge_large_filter_set(FilterList& filters);

}  // namespace hm
