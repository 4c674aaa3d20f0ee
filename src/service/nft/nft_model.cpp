#include "service/nft/nft_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

#include "core/sorted_runs.hpp"

namespace hm {

namespace {

using U128 = unsigned __int128;

// FNV-1a over the fields that make a group: equal groups get equal names in every run.
struct Fnv {
  std::uint64_t value = 0xcbf29ce484222325ULL;
  void add(const void* data, std::size_t size) {
    auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) value = (value ^ bytes[i]) * 0x100000001b3ULL;
  }
  template <class T>
  void add(const T& v) {
    add(&v, sizeof v);
  }
};

U128 u128_of(const std::array<std::uint8_t, 16>& bytes) {
  U128 v = 0;
  for (std::uint8_t b : bytes) v = v << 8 | b;
  return v;
}

std::uint64_t mixed(std::uint64_t v) {
  v = (v ^ (v >> 30)) * 0xbf58476d1ce4e5b9ULL;
  v = (v ^ (v >> 27)) * 0x94d049bb133111ebULL;
  return v ^ (v >> 31);
}
std::uint64_t mixed(U128 v) { return mixed(static_cast<std::uint64_t>(v >> 64) ^ mixed(static_cast<std::uint64_t>(v))); }

// A large set is split into parts, as the kernel rebuilds every set a commit touches whole: a
// commit that changes a few ranges then rebuilds only the parts holding them. A part ends where
// the content says (at an interval whose start hashes to a chosen value, once the part is large
// enough), so a change moves no boundary but its own and unchanged parts stay as they were.
constexpr std::size_t LEAST_PART = 32'768;      // intervals a part holds before it may end
constexpr std::uint64_t PART_END_ODDS = 8'192;  // then one start in this many ends it

// The union of the owners' ranges (sorted by their start), as sorted, disjoint intervals that do
// not touch (touching ranges are joined, as a set must not hold an end and a start on one key),
// in parts.
template <class Interval, class Owner>
std::vector<std::vector<Interval>> merged_parts(const std::vector<Owner>& owners) {
  std::vector<std::vector<Interval>> parts(1);
  for (const Owner& o : owners) {
    std::vector<Interval>& out = parts.back();
    if (!out.empty() && (o.low <= out.back().second || o.low - 1 == out.back().second)) {
      out.back().second = std::max(out.back().second, o.high);
      continue;
    }
    if (out.size() >= LEAST_PART && mixed(static_cast<U128>(o.low)) % PART_END_ODDS == 0)
      parts.emplace_back().reserve(LEAST_PART + PART_END_ODDS);
    parts.back().emplace_back(o.low, o.high);
  }
  return parts;
}

// The group as one set, or as its parts in address order (the first keeps the group's key). The
// parts divide the whole address space at their first intervals, so a part's span moves only
// when an interval that starts a part comes or goes.
template <class Interval>
void add_parts(NftGroup& g, std::vector<std::vector<Interval>> parts, std::vector<Interval> NftGroup::*intervals,
               std::vector<NftGroup>& out) {
  if (parts.size() == 1) {
    g.*intervals = std::move(parts[0]);
    out.push_back(std::move(g));
    return;
  }
  const U128 last = std::numeric_limits<decltype(Interval::first)>::max();
  for (std::size_t p = 0; p < parts.size(); ++p) {
    NftGroup& part = out.emplace_back(g);
    const U128 first = parts[p].front().first;
    if (p != 0) {
      Fnv h;
      h.add(g.key);
      h.add(first);
      part.key = h.value;
    }
    part.span = NftV6Interval{p == 0 ? 0 : first, p + 1 < parts.size() ? U128{parts[p + 1].front().first} - 1 : last};
    part.*intervals = std::move(parts[p]);
  }
}

struct GroupId {
  bool persistent;
  Guid sublayer;
  bool v6;
  bool has_addresses;
  std::uint32_t mark;
  bool block;
  std::uint64_t weight;
  auto operator<=>(const GroupId&) const = default;
};

template <class Owner>
std::uint64_t find_owner(const std::vector<Owner>& owners, decltype(Owner::low) address) {
  // Owners are sorted by start: the nearest range starting at or below the address that holds
  // it. Ranges of one group seldom overlap, so this is nearly always the first one looked at.
  auto it = std::upper_bound(owners.begin(), owners.end(), address,
                             [](auto value, const Owner& o) { return value < o.low; });
  while (it != owners.begin()) {
    --it;
    if (it->high >= address) return it->id;
  }
  return 0;
}

}  // namespace

std::string NftGroup::set_name() const { return fmt::format("g{:016x}{}", key, v6 ? '6' : '4'); }

std::string NftGroup::log_prefix() const { return fmt::format("hm {:016x}", key); }

std::uint64_t NftGroup::owner_of(std::span<const std::uint8_t> address) const {
  if (!has_addresses) return any_owner;
  if (address.size() != (v6 ? 16u : 4u)) return 0;
  U128 a = 0;
  for (std::uint8_t b : address) a = a << 8 | b;
  if (span && (a < span->first || a > span->second)) return 0;  // another part's
  return v6 ? find_owner(*owners_v6, a) : find_owner(*owners_v4, static_cast<std::uint32_t>(a));
}

NftRuleset build_nft_ruleset(std::span<const WfpEngineSim::CommittedFilter> filters, const NftMarkOf& mark_of) {
  std::map<GroupId, NftGroup> groups;
  // Filters of one family share their shape, and so their groups: they are found once per run of
  // filters with one shape. A first pass counts each group's ranges, so that the second fills
  // lists of their final size (these lists run to hundreds of thousands of ranges).
  const FilterShape* last_shape = nullptr;
  std::vector<NftGroup*> targets;
  bool own_range_only = false;  // the shape's one address condition is each filter's own range
  auto targets_of = [&](std::uint64_t id, const FilterShape& f) {
    if (&f == last_shape) return;
    last_shape = &f;
    targets.clear();
    const bool v6 = f.layer == LAYER_ALE_AUTH_CONNECT_V6;
    std::vector<std::uint32_t> marks;
    bool has_addresses = false;
    std::size_t ranges = 0;
    for (const WfpCondition& c : f.conditions) {
      if (auto* app = std::get_if<WfpAppIdEquals>(&c)) marks.push_back(mark_of(app->app_id));
      else has_addresses = true, ++ranges;
    }
    own_range_only = ranges == 1 && f.range_slot >= 0;
    const bool app_condition = !marks.empty();
    if (marks.empty()) marks.push_back(0);
    for (std::uint32_t mark : marks) {
      if (mark == 0 && app_condition) continue;  // an app with no mark
      GroupId gid{f.persistent, f.sublayer, v6, has_addresses, mark, f.action == WFP_ACTION_BLOCK, f.weight};
      NftGroup& g = groups[gid];
      if (g.first_id == 0) {
        Fnv h;
        h.add(gid.persistent);
        h.add(gid.sublayer.bytes);
        h.add(gid.v6);
        h.add(gid.has_addresses);
        h.add(gid.mark);
        h.add(gid.block);
        h.add(gid.weight);
        g.key = h.value;
        g.v6 = v6;
        g.has_addresses = has_addresses;
        g.mark = mark;
        g.block = gid.block;
        g.weight = f.weight;
        g.first_id = id;
        g.any_owner = has_addresses ? 0 : id;
      }
      targets.push_back(&g);
    }
  };
  // Counted by runs of one shape: the counts of a run go to its groups when the next begins.
  std::map<NftGroup*, std::pair<std::size_t, std::size_t>> counts;
  std::pair<std::size_t, std::size_t> run{0, 0};
  auto count_run = [&] {
    for (NftGroup* g : targets) {
      counts[g].first += run.first;
      counts[g].second += run.second;
    }
    run = {0, 0};
  };
  for (const auto& [id, filter] : filters) {
    if (&filter->shape() != last_shape) {
      count_run();
      targets_of(id, filter->shape());
    }
    if (filter->has_range()) ++(filter->v6_range() ? run.second : run.first);
  }
  count_run();
  for (auto& [g, count] : counts) {
    g->owners_v4->reserve(count.first);
    g->owners_v6->reserve(count.second);
  }
  last_shape = nullptr;
  for (const auto& [id, filter] : filters) {
    targets_of(id, filter->shape());
    if (targets.empty()) continue;
    // Most filters hold one range and nothing else to visit.
    if (own_range_only) {
      if (filter->v6_range()) {
        const WfpRemoteRangeV6 r = filter->range_v6();
        const U128 low = u128_of(r.low), high = u128_of(r.high);
        for (NftGroup* g : targets) g->owners_v6->push_back({low, high, id});
      } else {
        const WfpRemoteRangeV4 r = filter->range_v4();
        for (NftGroup* g : targets) g->owners_v4->push_back({r.low, r.high, id});
      }
      continue;
    }
    filter->visit_conditions([&](const WfpCondition& c) {
      if (auto* r = std::get_if<WfpRemoteRangeV4>(&c)) {
        for (NftGroup* g : targets) g->owners_v4->push_back({r->low, r->high, id});
      } else if (auto* r6 = std::get_if<WfpRemoteRangeV6>(&c)) {
        const U128 low = u128_of(r6->low), high = u128_of(r6->high);
        for (NftGroup* g : targets) g->owners_v6->push_back({low, high, id});
      }
    });
  }

  NftRuleset out;
  out.persistent.name = NFT_PERSISTENT_TABLE;
  out.session.name = NFT_SESSION_TABLE;
  out.session.owned = true;
  std::map<std::pair<bool, Guid>, NftChain> chains;
  for (auto& [gid, g] : groups) {
    auto by_low = [](const auto& a, const auto& b) { return std::tie(a.low, a.id) < std::tie(b.low, b.id); };
    sort_ascending_runs(*g.owners_v4, by_low);
    sort_ascending_runs(*g.owners_v6, by_low);
    NftChain& chain = chains[{gid.persistent, gid.sublayer}];
    if (chain.name.empty()) {
      std::string hex;
      for (std::uint8_t b : gid.sublayer.bytes) hex += fmt::format("{:02x}", b);
      chain.name = "sublayer-" + hex;
    }
    if (g.v6) add_parts(g, merged_parts<NftV6Interval>(*g.owners_v6), &NftGroup::v6_ranges, chain.groups);
    else add_parts(g, merged_parts<NftV4Interval>(*g.owners_v4), &NftGroup::v4, chain.groups);
  }
  for (auto& [where, chain] : chains) {
    // Stable: the parts of a group share its weight and oldest filter and keep their order.
    std::stable_sort(chain.groups.begin(), chain.groups.end(), [](const NftGroup& a, const NftGroup& b) {
      return a.weight != b.weight ? a.weight > b.weight : a.first_id < b.first_id;
    });
    (where.first ? out.persistent : out.session).chains.push_back(std::move(chain));
  }
  return out;
}

std::vector<std::uint64_t> rule_signature(const NftChain& chain) {
  std::vector<std::uint64_t> keys;
  keys.reserve(chain.groups.size());
  for (const NftGroup& g : chain.groups) {
    if (!g.span) {
      keys.push_back(g.key);
      continue;
    }
    Fnv h;
    h.add(g.key);
    h.add(g.span->first);
    h.add(g.span->second);
    keys.push_back(h.value);
  }
  return keys;
}

}  // namespace hm
