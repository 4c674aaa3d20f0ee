#include "wfp/filter_build.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "config/path_match.hpp"
#include "core/text.hpp"

namespace hm {

namespace {

using namespace filter_group;

// What every filter of one source item shares.
struct Family {
  std::uint64_t weight = 0;
  FilterAction action = FilterAction::Block;
  FilterGroup group;
  std::optional<std::string> app_path;
};

FilterSpec make_spec(const Family& family, FilterKind kind, std::string name) {
  FilterSpec spec;
  spec.kind = kind;
  spec.weight = family.weight;
  spec.group = family.group;
  spec.app_path = family.app_path;
  spec.name = std::move(name);
  spec.action = family.action;
  return spec;
}

// One filter per IPv4 range, then one per IPv6 range.
void append_ranges(FilterList& out, const Family& family, const IpRangeSet& ranges, std::string name_v4,
                   std::string name_v6) {
  out.append_v4(make_spec(family, FilterKind::V4Range, std::move(name_v4)), ranges.ipv4);
  out.append_v6(make_spec(family, FilterKind::V6Range, std::move(name_v6)), ranges.ipv6);
}

// The v4 filter immediately followed by the v6 filter.
void append_any_pair(FilterList& out, const Family& family, std::string name_v4, std::string name_v6) {
  out.push_back(make_spec(family, FilterKind::V4Any, std::move(name_v4)));
  out.push_back(make_spec(family, FilterKind::V6Any, std::move(name_v6)));
}

// One filter whose range is the single address.
void append_address(FilterList& out, const Family& family, const IpAddr& remote, std::string name) {
  if (remote.is_v4()) {
    FilterSpec spec = make_spec(family, FilterKind::V4Range, std::move(name));
    spec.v4_first = spec.v4_last = remote.v4_host_order();
    out.push_back(spec);
  } else {
    FilterSpec spec = make_spec(family, FilterKind::V6Range, std::move(name));
    spec.v6_first = spec.v6_last = static_cast<Uint128>(remote.v6_high()) << 64 | remote.v6_low();
    out.push_back(spec);
  }
}

// Whether a range of `sorted` (sorted by first address) shares an address with `exclusions`
// (sorted and disjoint).
template <class Range>
bool overlaps(std::span<const Range> sorted, std::span<const Range> exclusions) {
  auto x = exclusions.begin();
  for (const Range& r : sorted) {
    while (x != exclusions.end() && x->last < r.first) ++x;
    if (x == exclusions.end()) return false;
    if (x->first <= r.last) return true;
  }
  return false;
}

// The ranges normalised and without special-purpose space. The ranges of a table seldom touch
// that space: then the list is only normalised, in place.
template <class Range, class Subtract, class Merge>
void remove_never_block(std::vector<Range>& ranges, std::span<const Range> exclusions, Subtract subtract,
                        Merge merge) {
  ranges = merge(std::move(ranges));
  if (overlaps<Range>(ranges, exclusions)) ranges = subtract(ranges, exclusions);
}

IpRangeSet without_never_block(IpRangeSet ranges, std::span<const Ipv4Range> never_v4,
                               std::span<const Ipv6Range> never_v6) {
  remove_never_block(ranges.ipv4, never_v4, subtract_never_block_v4, merge_ranges_v4);
  remove_never_block(ranges.ipv6, never_v6, subtract_never_block_v6, merge_ranges_v6);
  return ranges;
}

// Watch entries that block, then the blocked applications not already named (ASCII case ignored).
std::vector<AppBlock> app_block_list(const Blocklist& blocklist) {
  std::vector<AppBlock> items;
  std::unordered_set<std::string> named;
  for (const WatchEntry& entry : blocklist.watch) {
    if (entry.path.empty()) continue;
    switch (entry.policy.mode) {
      case WatchPolicy::Mode::BlockAll: items.push_back(AppBlock{entry.path, {}, {}, entry.kind}); break;
      case WatchPolicy::Mode::AllowOnly:
        items.push_back(AppBlock{entry.path, entry.policy.countries, entry.policy.asns, entry.kind});
        break;
      case WatchPolicy::Mode::Watch: continue;
    }
    named.insert(ascii_lower(entry.path));
  }
  for (const AppBlock& block : blocklist.blocked_apps)
    if (named.insert(ascii_lower(block.exe_path)).second) items.push_back(block);
  return items;
}

// Marks a range whose value was not asked for.
constexpr std::uint32_t NO_SLOT = std::numeric_limits<std::uint32_t>::max();

// The ranges of several keys of one table in one pass over each of its lists, each key's ranges
// in table order: the same as asking for each key alone, without a whole scan per key.
// `slot_of` gives the slot of a range's value, or NO_SLOT when the value was not asked for.
template <class Table, class SlotOf>
std::vector<IpRangeSet> ranges_by_slot(const Table& table, std::size_t slots, SlotOf slot_of) {
  // Counted first so that every list is allocated once at its size: growing lists this long
  // costs more in fresh memory than a second pass.
  std::vector<IpRangeSet> out(slots);
  // Nothing asked for: the tables stay untouched, and so out of memory they need not be in.
  if (slots == 0) return out;
  std::vector<std::size_t> v4_counts(slots), v6_counts(slots);
  for (std::size_t i = 0; i < table.ipv4_ranges.size(); ++i)
    if (std::uint32_t slot = slot_of(table.ipv4_ranges.value(i)); slot != NO_SLOT) ++v4_counts[slot];
  for (std::size_t i = 0; i < table.ipv6_ranges.size(); ++i)
    if (std::uint32_t slot = slot_of(table.ipv6_ranges.value(i)); slot != NO_SLOT) ++v6_counts[slot];
  for (std::size_t slot = 0; slot < slots; ++slot) {
    out[slot].ipv4.reserve(v4_counts[slot]);
    out[slot].ipv6.reserve(v6_counts[slot]);
  }
  for (std::size_t i = 0; i < table.ipv4_ranges.size(); ++i)
    if (std::uint32_t slot = slot_of(table.ipv4_ranges.value(i)); slot != NO_SLOT)
      out[slot].ipv4.push_back(Ipv4Range{table.ipv4_ranges.first(i), table.ipv4_ranges.last(i)});
  for (std::size_t i = 0; i < table.ipv6_ranges.size(); ++i)
    if (std::uint32_t slot = slot_of(table.ipv6_ranges.value(i)); slot != NO_SLOT)
      out[slot].ipv6.push_back(Ipv6Range{table.ipv6_ranges.first(i), table.ipv6_ranges.last(i)});
  return out;
}

// One range set per key, given the slot of each key (equal keys share a slot; a repeated key
// gets its ranges again), special-purpose space left out.
template <class Table, class SlotOf>
std::vector<IpRangeSet> ranges_of_keys(const Table& table, std::span<const std::uint32_t> slot_of_key,
                                       std::size_t slots, SlotOf slot_of, std::span<const Ipv4Range> never_v4,
                                       std::span<const Ipv6Range> never_v6) {
  std::vector<IpRangeSet> by_slot = ranges_by_slot(table, slots, slot_of);
  for (IpRangeSet& ranges : by_slot) ranges = without_never_block(std::move(ranges), never_v4, never_v6);
  // A slot's ranges are copied to every key of it but the last, which takes them.
  std::vector<std::size_t> last_key_of_slot(slots);
  for (std::size_t i = 0; i < slot_of_key.size(); ++i) last_key_of_slot[slot_of_key[i]] = i;
  std::vector<IpRangeSet> out;
  out.reserve(slot_of_key.size());
  for (std::size_t i = 0; i < slot_of_key.size(); ++i) {
    IpRangeSet& ranges = by_slot[slot_of_key[i]];
    out.push_back(last_key_of_slot[slot_of_key[i]] == i ? std::move(ranges) : ranges);
  }
  return out;
}

std::vector<IpRangeSet> ranges_of_countries(const CountryTable& table, std::span<const std::string> codes,
                                            std::span<const Ipv4Range> never_v4, std::span<const Ipv6Range> never_v6) {
  // Codes are compared byte for byte; one that is not two bytes long names no range. The slot
  // of every possible code, indexed by its two bytes.
  auto index = [](char first, char second) {
    return std::size_t{static_cast<unsigned char>(first)} << 8 | static_cast<unsigned char>(second);
  };
  std::vector<std::uint32_t> slot_of_code(std::size_t{1} << 16, NO_SLOT);
  std::vector<std::uint32_t> slot_of_key;
  std::uint32_t slots = 0;
  for (const std::string& code : codes) {
    std::uint32_t& slot = code.size() == 2 ? slot_of_code[index(code[0], code[1])] : slot_of_code[0];
    if (slot == NO_SLOT) slot = slots++;
    slot_of_key.push_back(slot);
  }
  std::vector<IpRangeSet> sets = ranges_of_keys(
      table, slot_of_key, slots, [&](const CountryCode& c) { return slot_of_code[index(c[0], c[1])]; }, never_v4,
      never_v6);
  for (std::size_t i = 0; i < codes.size(); ++i)
    if (codes[i].size() != 2) sets[i] = IpRangeSet{};
  return sets;
}

std::vector<IpRangeSet> ranges_of_asns(const AsnTable& table, std::span<const std::uint32_t> asns,
                                       std::span<const Ipv4Range> never_v4, std::span<const Ipv6Range> never_v6) {
  std::unordered_map<std::uint32_t, std::uint32_t> slot_of_asn;
  // Most ranges belong to numbers not asked for: a bit per value of a number's low 16 bits
  // turns those away without a map lookup.
  std::vector<bool> maybe_asked(std::size_t{1} << 16);
  std::vector<std::uint32_t> slot_of_key;
  for (std::uint32_t asn : asns) {
    auto [it, inserted] = slot_of_asn.try_emplace(asn, static_cast<std::uint32_t>(slot_of_asn.size()));
    slot_of_key.push_back(it->second);
    maybe_asked[asn & 0xFFFF] = true;
  }
  return ranges_of_keys(
      table, slot_of_key, slot_of_asn.size(),
      [&](std::uint32_t asn) {
        if (!maybe_asked[asn & 0xFFFF]) return NO_SLOT;
        auto it = slot_of_asn.find(asn);
        return it == slot_of_asn.end() ? NO_SLOT : it->second;
      },
      never_v4, never_v6);
}

struct MergeKey {
  std::uint64_t weight;
  FilterAction action;
  std::string app_path;
  bool v6;
  std::string group;
  auto operator<=>(const MergeKey&) const = default;
};

struct MergeEntry {
  FilterSpec templ;
  std::vector<Ipv4Range> v4;
  std::vector<Ipv6Range> v6;
  std::size_t v4_count = 0;  // filters of the key, before the ranges are collected
  std::size_t v6_count = 0;
};

}  // namespace

void app_exception_filters(FilterList& filters, const IpTables& tables,
                           std::span<const Ipv4Range> never_block_v4, std::span<const Ipv6Range> never_block_v6,
                           const AppBlock& item) {
  const std::string& path = item.exe_path;
  if (tables.country) {
    for (const std::string& code : item.exceptions_cc) {
      IpRangeSet ranges = without_never_block(country_ranges(*tables.country, code), never_block_v4, never_block_v6);
      Family family{filter_weight::app_permit, FilterAction::Permit, AppPermit{path, code}, path};
      append_ranges(filters, family, ranges, fmt::format("app except v4: {} -> {}", path, code),
                    fmt::format("app except v6: {} -> {}", path, code));
    }
  }
  if (tables.asn) {
    for (std::uint32_t asn : item.exceptions_asn) {
      IpRangeSet ranges = without_never_block(asn_ranges(*tables.asn, asn), never_block_v4, never_block_v6);
      Family family{filter_weight::app_permit, FilterAction::Permit, AppPermit{path, std::nullopt}, path};
      append_ranges(filters, family, ranges, fmt::format("app except v4 asn: {} -> AS{}", path, asn),
                    fmt::format("app except v6 asn: {} -> AS{}", path, asn));
    }
  }
}

FilterSet build_filter_set(const Blocklist& blocklist, const IpTables& tables, bool allowlist,
                           std::span<const AlertBlock> alert_blocks, const AppLists& app_lists,
                           const FileSystem& fs) {
  FilterSet set;
  rebuild_filter_set(set, blocklist, tables, allowlist, alert_blocks, app_lists, fs);
  return set;
}

void rebuild_filter_set(FilterSet& set, const Blocklist& blocklist, const IpTables& tables, bool allowlist,
                        std::span<const AlertBlock> alert_blocks, const AppLists& app_lists, const FileSystem& fs) {
  const std::span<const Ipv4Range> never_v4 = NEVER_BLOCK_V4;
  const std::vector<Ipv6Range> never_v6 = never_block_v6();
  FilterList& out = set.filters;
  out.clear();

  // The country and AS-number families are nearly the whole set in practice: their ranges are
  // gathered first, in one pass over each table, so that the list is allocated once.
  std::vector<IpRangeSet> country_sets;
  std::vector<IpRangeSet> asn_sets;
  if (tables.country) country_sets = ranges_of_countries(*tables.country, blocklist.countries, never_v4, never_v6);
  if (tables.asn) asn_sets = ranges_of_asns(*tables.asn, blocklist.asns, never_v4, never_v6);
  std::size_t v4_count = 0, v6_count = 0;
  for (const auto* sets : {&country_sets, &asn_sets}) {
    for (const IpRangeSet& ranges : *sets) {
      v4_count += ranges.ipv4.size();
      v6_count += ranges.ipv6.size();
    }
  }
  out.reserve_ranges(v4_count + 64, v6_count + 64);
  for (std::size_t i = 0; i < country_sets.size(); ++i) {
    const std::string& code = blocklist.countries[i];
    Family family{filter_weight::country, FilterAction::Block, Country{code}, std::nullopt};
    append_ranges(out, family, country_sets[i], fmt::format("country {} v4", code), fmt::format("country {} v6", code));
  }
  for (std::size_t i = 0; i < asn_sets.size(); ++i) {
    std::uint32_t asn = blocklist.asns[i];
    Family family{filter_weight::asn, FilterAction::Block, Asn{asn}, std::nullopt};
    append_ranges(out, family, asn_sets[i], fmt::format("ASN {} v4", asn), fmt::format("ASN {} v6", asn));
  }
  country_sets.clear();
  asn_sets.clear();

  for (const AppRule& rule : blocklist.app_rules) {
    const std::string& path = rule.exe_path;
    if (path.empty()) continue;
    append_any_pair(out, Family{filter_weight::app_block, FilterAction::Block, AppBlockAll{path}, path},
                    fmt::format("app block-all v4: {}", path), fmt::format("app block-all v6: {}", path));
    if (!tables.country) continue;
    for (const std::string& code : rule.countries) {
      IpRangeSet ranges = without_never_block(country_ranges(*tables.country, code), never_v4, never_v6);
      Family family{filter_weight::app_permit, FilterAction::Permit, AppPermit{path, code}, path};
      append_ranges(out, family, ranges, fmt::format("app permit v4: {} -> {}", path, code),
                    fmt::format("app permit v6: {} -> {}", path, code));
    }
  }

  for (const AppBlock& item : app_block_list(blocklist)) {
    const std::string& path = item.exe_path;
    if (path.empty()) continue;
    if (!rule_names_folder(item.kind, path, fs)) {
      append_any_pair(out, Family{filter_weight::app_block, FilterAction::Block, AppBlockAll{path}, path},
                      fmt::format("app no-internet v4: {}", path), fmt::format("app no-internet v6: {}", path));
      app_exception_filters(out, tables, never_v4, never_v6, item);
      continue;
    }
    auto members = app_lists.folder_members.find(folder_key(path));
    if (members == app_lists.folder_members.end()) continue;
    for (const std::string& member : members->second) {
      append_any_pair(out,
                      Family{filter_weight::app_block, FilterAction::Block, FolderMember{path, member}, member},
                      fmt::format("folder {} v4: {}", path, member), fmt::format("folder {} v6: {}", path, member));
      app_exception_filters(out, tables, never_v4, never_v6,
                            AppBlock{member, item.exceptions_cc, item.exceptions_asn, AppRuleKind::Exe});
    }
  }

  for (const std::string& path : app_lists.frozen_watch_apps) {
    if (path.empty()) continue;
    append_any_pair(out, Family{filter_weight::watch_frozen, FilterAction::Block, WatchFrozen{path}, path},
                    fmt::format("watch frozen block-all v4: {}", path),
                    fmt::format("watch frozen block-all v6: {}", path));
  }
  for (const SnapshotPermit& permit : app_lists.snapshot_permits) {
    if (permit.exe_path.empty()) continue;
    Family family{filter_weight::watch_snapshot, FilterAction::Permit, WatchSnapshot{permit.exe_path, permit.remote},
                  permit.exe_path};
    append_address(out, family, permit.remote,
                   fmt::format("watch snapshot permit: {} -> {}", permit.exe_path, to_string(permit.remote)));
  }
  for (const std::string& path : app_lists.blocked_publisher_apps) {
    if (path.empty()) continue;
    append_any_pair(out, Family{filter_weight::app_block, FilterAction::Block, PublisherBlock{path}, path},
                    fmt::format("publisher-block v4: {}", path), fmt::format("publisher-block v6: {}", path));
  }

  if (allowlist) {
    append_any_pair(out, Family{filter_weight::allowlist_block_all, FilterAction::Block, AllowlistBlock{}, std::nullopt},
                    "allowlist block-all v4", "allowlist block-all v6");
    Family priv{filter_weight::allowlist_private, FilterAction::Permit, AllowlistPrivate{}, std::nullopt};
    append_ranges(out, priv, IpRangeSet{{never_v4.begin(), never_v4.end()}, never_v6}, "allowlist private v4",
                  "allowlist private v6");
    std::unordered_set<std::string> allowed;
    for (const std::string& path : blocklist.allowed_apps) {
      if (path.empty()) continue;
      allowed.insert(ascii_lower(path));
      append_any_pair(out, Family{filter_weight::allowlist_app, FilterAction::Permit, AllowlistApp{path}, path},
                      fmt::format("allowlist allow v4: {}", path), fmt::format("allowlist allow v6: {}", path));
    }
    for (const std::string& path : app_lists.trusted_publisher_apps) {
      if (path.empty() || allowed.contains(ascii_lower(path))) continue;
      append_any_pair(out,
                      Family{filter_weight::allowlist_app, FilterAction::Permit, AllowlistPublisher{path}, path},
                      fmt::format("allowlist publisher-permit v4: {}", path),
                      fmt::format("allowlist publisher-permit v6: {}", path));
    }
  }

  for (const AlertBlock& block : alert_blocks) {
    Family family{filter_weight::alert_block, FilterAction::Block, AlertRemote{block.exe_path, block.remote},
                  block.exe_path};
    append_address(out, family, block.remote,
                   fmt::format("alert block: {} -> {}", block.exe_path, to_string(block.remote)));
  }

  merge_large_filter_set(out);
}

void merge_large_filter_set(FilterList& filters) {
  if (filters.size() <= FILTER_MERGE_THRESHOLD) return;
  std::map<MergeKey, MergeEntry> keys;
  // Filters of one source item come in runs with one key: only a change of run costs a lookup.
  // The runs' keys are found first so that every key's range lists are allocated once.
  std::vector<std::map<MergeKey, MergeEntry>::iterator> key_of_run;
  key_of_run.reserve(filters.run_count());
  for (std::size_t i = 0; i < filters.run_count(); ++i) {
    const FilterList::Run run = filters.run(i);
    const FilterSpec& spec = run.head;
    if (i > 0) {
      const FilterSpec& previous = filters.run(i - 1).head;
      if (previous.weight == spec.weight && previous.action == spec.action && is_v6(previous.kind) == is_v6(spec.kind) &&
          previous.app_path == spec.app_path && previous.group == spec.group) {
        key_of_run.push_back(key_of_run.back());
        continue;
      }
    }
    MergeKey key{spec.weight, spec.action, spec.app_path.value_or(std::string()), is_v6(spec.kind),
                 group_key(spec.group)};
    auto it = keys.find(key);
    if (it == keys.end()) it = keys.emplace(std::move(key), MergeEntry{spec, {}, {}, 0, 0}).first;
    key_of_run.push_back(it);
  }
  for (std::size_t i = 0; i < filters.run_count(); ++i) {
    MergeEntry& entry = key_of_run[i]->second;
    const FilterList::Run run = filters.run(i);
    entry.v4_count += run.v4.size();
    entry.v6_count += run.v6.size();
  }
  for (auto& [key, entry] : keys) {
    entry.v4.reserve(entry.v4_count);
    entry.v6.reserve(entry.v6_count);
  }
  for (std::size_t i = 0; i < filters.run_count(); ++i) {
    MergeEntry& entry = key_of_run[i]->second;
    const FilterList::Run run = filters.run(i);
    entry.v4.insert(entry.v4.end(), run.v4.begin(), run.v4.end());
    entry.v6.insert(entry.v6.end(), run.v6.begin(), run.v6.end());
  }

  // The merged list is never longer than the original: it reuses its storage.
  filters.clear();
  for (auto& [key, entry] : keys) filters.append_v4(entry.templ, merge_ranges_v4(std::move(entry.v4)));
  for (auto& [key, entry] : keys) filters.append_v6(entry.templ, merge_ranges_v6(std::move(entry.v6)));
  for (auto& [key, entry] : keys)
    if (!is_range(entry.templ.kind)) filters.push_back(entry.templ);
}

}  // namespace hm
