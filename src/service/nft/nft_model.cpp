#include "service/nft/nft_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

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

std::string NftGroup::set_name() const {
  return fmt::format("g{:016x}{}{}", key, v6 ? '6' : '4', second_name ? "b" : "");
}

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
  return NftModelBuilder().build(filters, mark_of);
}

struct NftModelBuilder::State {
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
  struct Group {
    NftGroup proto;               // the group's fields and owner lists, without intervals
    std::vector<NftGroup> parts;  // as the last build that changed the group made them
    std::uint64_t seen = 0;       // the last build that found a filter of the group
    bool touched = false;         // in this build: a filter of the group came or went
    std::vector<NftGroup::Owner4> new_v4;  // in this build: the ranges of its new filters
    std::vector<NftGroup::Owner6> new_v6;
  };
  std::map<GroupId, Group> groups;
  // The groups of a filter shape (one per application mark, in the order of its conditions),
  // each list once: filters refer to their groups by an index into these.
  std::vector<std::vector<GroupId>> target_lists;
  std::map<std::vector<GroupId>, std::uint32_t> target_index;
  // The filters of the last build in id order, as runs of consecutive ids with the same groups.
  struct IdRun {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::uint32_t targets = 0;
  };
  std::vector<IdRun> runs;
  std::uint64_t builds = 0;

  Group& group(const GroupId& gid) {
    auto [it, made] = groups.try_emplace(gid);
    if (made) {
      NftGroup& g = it->second.proto;
      Fnv h;
      h.add(gid.persistent);
      h.add(gid.sublayer.bytes);
      h.add(gid.v6);
      h.add(gid.has_addresses);
      h.add(gid.mark);
      h.add(gid.block);
      h.add(gid.weight);
      g.key = h.value;
      g.v6 = gid.v6;
      g.has_addresses = gid.has_addresses;
      g.mark = gid.mark;
      g.block = gid.block;
      g.weight = gid.weight;
    }
    return it->second;
  }

  std::uint32_t intern(std::vector<GroupId> targets) {
    auto [it, made] = target_index.try_emplace(std::move(targets), static_cast<std::uint32_t>(target_lists.size()));
    if (made) target_lists.push_back(it->first);
    return it->second;
  }
};

namespace {

// The most target lists the builder keeps (marks that keep changing make new ones): past it, it
// starts again from nothing rather than keep every old one.
constexpr std::size_t MOST_TARGET_LISTS = 4096;
// The filter ids a build found gone, asked about for every owner of the groups they were in: a
// bitmap when their ids lie close enough together (they usually are one apply's), else a search.
constexpr std::uint64_t MOST_BITMAP_IDS = std::uint64_t{1} << 26;

class IdSet {
 public:
  explicit IdSet(std::vector<std::uint64_t> sorted) : ids_(std::move(sorted)) {
    if (ids_.empty() || ids_.back() - ids_.front() >= MOST_BITMAP_IDS) return;
    bits_.resize(ids_.back() - ids_.front() + 1);
    for (std::uint64_t id : ids_) bits_[id - ids_.front()] = true;
  }
  bool empty() const { return ids_.empty(); }
  bool contains(std::uint64_t id) const {
    if (ids_.empty() || id < ids_.front() || id > ids_.back()) return false;
    if (!bits_.empty()) return bits_[id - ids_.front()];
    return std::binary_search(ids_.begin(), ids_.end(), id);
  }

 private:
  std::vector<std::uint64_t> ids_;
  std::vector<bool> bits_;
};

// The owners of a group after a build: the last ones without those of gone filters, merged with
// those of the new filters (sorted here), in order of start.
template <class Owner>
void renew_owners(std::shared_ptr<std::vector<Owner>>& owners, std::vector<Owner>& added, const IdSet& gone) {
  auto by_low = [](const Owner& a, const Owner& b) { return std::tie(a.low, a.id) < std::tie(b.low, b.id); };
  sort_ascending_runs(added, by_low);
  // The last lists stay as they are: the last model, and the drop lookups made from it, hold them.
  auto out = std::make_shared<std::vector<Owner>>();
  const std::vector<Owner>& old = *owners;
  if (old.empty()) {
    *out = std::move(added);
  } else {
    out->reserve(old.size() + added.size());
    auto next = added.begin();
    for (const Owner& o : old) {
      if (gone.contains(o.id)) continue;
      for (; next != added.end() && by_low(*next, o); ++next) out->push_back(*next);
      out->push_back(o);
    }
    out->insert(out->end(), next, added.end());
  }
  std::vector<Owner>().swap(added);
  owners = std::move(out);
}

}  // namespace

NftModelBuilder::NftModelBuilder() : state_(std::make_unique<State>()) {}
NftModelBuilder::~NftModelBuilder() = default;

void NftModelBuilder::forget() { state_ = std::make_unique<State>(); }

NftRuleset NftModelBuilder::build(std::span<const WfpEngineSim::CommittedFilter> filters, const NftMarkOf& mark_of) {
  if (state_->target_lists.size() > MOST_TARGET_LISTS) forget();
  State& s = *state_;
  using Group = State::Group;
  using GroupId = State::GroupId;
  const std::uint64_t build = ++s.builds;

  // The groups of each target list, found once per build (a group no longer seen is dropped at
  // its end).
  std::vector<std::vector<Group*>> resolved;
  auto groups_of = [&](std::uint32_t t) -> const std::vector<Group*>& {
    if (t >= resolved.size()) resolved.resize(t + 1);
    std::vector<Group*>& out = resolved[t];
    if (out.empty())
      for (const GroupId& gid : s.target_lists[t]) out.push_back(&s.group(gid));
    return out;
  };
  // The groups of a shape; an application condition whose app has no mark leaves out the group.
  // Filters of one family share their shape: it is looked at once per run of filters with one.
  auto targets_of = [&](const FilterShape& f) {
    const bool v6 = f.layer == LAYER_ALE_AUTH_CONNECT_V6;
    std::vector<std::uint32_t> marks;
    bool has_addresses = false;
    for (const WfpCondition& c : f.conditions) {
      if (auto* app = std::get_if<WfpAppIdEquals>(&c)) marks.push_back(mark_of(app->app_id));
      else has_addresses = true;
    }
    const bool app_condition = !marks.empty();
    if (marks.empty()) marks.push_back(0);
    std::vector<GroupId> targets;
    for (std::uint32_t mark : marks) {
      if (mark == 0 && app_condition) continue;  // an app with no mark
      targets.push_back(GroupId{f.persistent, f.sublayer, v6, has_addresses, mark, f.action == WFP_ACTION_BLOCK, f.weight});
    }
    return s.intern(std::move(targets));
  };

  // The filters in force against the last build's, both in id order: a filter of the last build
  // with the same groups stays in them as it was; the others are gone from their groups, and the
  // new ones come. The oldest filter of each group is found on the way.
  std::vector<State::IdRun> runs;
  runs.reserve(s.runs.size() + 1);
  // The filters new to the model, as runs of neighbours in `filters` with the same groups (all of
  // them, in a few runs, when the model is built from nothing).
  struct FreshRun {
    std::size_t at = 0;
    std::size_t count = 0;
    std::uint32_t targets = 0;
  };
  std::vector<FreshRun> fresh;
  auto each_fresh = [&](auto&& visit) {
    for (const FreshRun& run : fresh)
      for (std::size_t i = run.at; i < run.at + run.count; ++i) visit(i, run.targets);
  };
  std::vector<std::uint64_t> gone;
  std::size_t last_run = 0;
  std::uint64_t last_offset = 0;
  auto step_last = [&] {
    if (++last_offset == s.runs[last_run].count) ++last_run, last_offset = 0;
  };
  auto drop = [&](std::uint64_t id, std::uint32_t t) {
    gone.push_back(id);
    for (Group* g : groups_of(t)) g->touched = true;
  };
  const FilterShape* last_shape = nullptr;
  std::uint32_t t = 0;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    const auto& [id, filter] = filters[i];
    if (&filter->shape() != last_shape) {
      last_shape = &filter->shape();
      t = targets_of(*last_shape);
    }
    bool kept = false;
    while (last_run < s.runs.size()) {
      const State::IdRun& run = s.runs[last_run];
      const std::uint64_t was = run.first + last_offset;
      if (was > id) break;
      if (was == id && run.targets == t) kept = true;
      else drop(was, run.targets);
      step_last();
      if (was == id) break;
    }
    if (!kept) {
      if (!fresh.empty() && fresh.back().targets == t && fresh.back().at + fresh.back().count == i) ++fresh.back().count;
      else fresh.push_back(FreshRun{i, 1, t});
    }
    if (!runs.empty() && runs.back().targets == t && runs.back().first + runs.back().count == id) ++runs.back().count;
    else runs.push_back(State::IdRun{id, 1, t});
    for (Group* g : groups_of(t)) {
      if (g->seen == build) continue;
      g->seen = build;
      g->proto.first_id = id;
      g->proto.any_owner = g->proto.has_addresses ? 0 : id;
    }
  }
  for (; last_run < s.runs.size(); step_last()) drop(s.runs[last_run].first + last_offset, s.runs[last_run].targets);

  // The new filters' ranges, into lists of their final size (these run to hundreds of thousands
  // of ranges when the model is built from nothing).
  std::vector<std::pair<std::size_t, std::size_t>> counts(resolved.size());
  for (const FreshRun& run : fresh)
    for (Group* g : groups_of(run.targets)) g->touched = true;
  each_fresh([&](std::size_t i, std::uint32_t targets) {
    const CompactFilter& f = *filters[i].filter;
    if (f.has_range()) ++(f.v6_range() ? counts[targets].second : counts[targets].first);
  });
  for (std::uint32_t targets = 0; targets < counts.size(); ++targets) {
    if (counts[targets] == std::pair<std::size_t, std::size_t>{0, 0}) continue;
    for (Group* g : groups_of(targets)) {
      g->new_v4.reserve(g->new_v4.size() + counts[targets].first);
      g->new_v6.reserve(g->new_v6.size() + counts[targets].second);
    }
  }
  last_shape = nullptr;
  bool own_range_only = false;  // the shape's one address condition is each filter's own range
  each_fresh([&](std::size_t i, std::uint32_t targets) {
    const auto& [id, filter] = filters[i];
    if (&filter->shape() != last_shape) {
      last_shape = &filter->shape();
      own_range_only = std::ranges::count_if(last_shape->conditions, [](const WfpCondition& c) {
                         return !std::holds_alternative<WfpAppIdEquals>(c);
                       }) == 1 && last_shape->range_slot >= 0;
    }
    const std::vector<Group*>& into = groups_of(targets);
    if (into.empty()) return;
    // Most filters hold one range and nothing else to visit.
    if (own_range_only) {
      if (filter->v6_range()) {
        const WfpRemoteRangeV6 r = filter->range_v6();
        const U128 low = u128_of(r.low), high = u128_of(r.high);
        for (Group* g : into) g->new_v6.push_back({low, high, id});
      } else {
        const WfpRemoteRangeV4 r = filter->range_v4();
        for (Group* g : into) g->new_v4.push_back({r.low, r.high, id});
      }
      return;
    }
    filter->visit_conditions([&](const WfpCondition& c) {
      if (auto* r = std::get_if<WfpRemoteRangeV4>(&c)) {
        for (Group* g : into) g->new_v4.push_back({r->low, r->high, id});
      } else if (auto* r6 = std::get_if<WfpRemoteRangeV6>(&c)) {
        const U128 low = u128_of(r6->low), high = u128_of(r6->high);
        for (Group* g : into) g->new_v6.push_back({low, high, id});
      }
    });
  });

  // Groups no filter is in any more go; those whose filters changed are built again.
  const IdSet gone_ids(std::move(gone));
  for (auto it = s.groups.begin(); it != s.groups.end();) {
    Group& g = it->second;
    if (g.seen != build) {
      it = s.groups.erase(it);
      continue;
    }
    ++it;
    if (!std::exchange(g.touched, false)) continue;
    renew_owners(g.proto.owners_v4, g.new_v4, gone_ids);
    renew_owners(g.proto.owners_v6, g.new_v6, gone_ids);
    g.parts.clear();
    NftGroup whole = g.proto;
    if (whole.v6) add_parts(whole, merged_parts<NftV6Interval>(*whole.owners_v6), &NftGroup::v6_ranges, g.parts);
    else add_parts(whole, merged_parts<NftV4Interval>(*whole.owners_v4), &NftGroup::v4, g.parts);
  }
  s.runs = std::move(runs);

  NftRuleset out;
  out.persistent.name = NFT_PERSISTENT_TABLE;
  out.session.name = NFT_SESSION_TABLE;
  out.session.owned = true;
  std::map<std::pair<bool, Guid>, NftChain> chains;
  for (const auto& [gid, g] : s.groups) {
    NftChain& chain = chains[{gid.persistent, gid.sublayer}];
    if (chain.name.empty()) {
      std::string hex;
      for (std::uint8_t b : gid.sublayer.bytes) hex += fmt::format("{:02x}", b);
      chain.name = "sublayer-" + hex;
    }
    for (const NftGroup& part : g.parts) {
      NftGroup& copy = chain.groups.emplace_back(part);
      copy.first_id = g.proto.first_id;
      copy.any_owner = g.proto.any_owner;
    }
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


void name_sets_for_rule_switch(NftTable& wanted, const NftTable& held) {
  std::map<std::string_view, const NftChain*> held_chains;
  for (const NftChain& chain : held.chains) held_chains.emplace(chain.name, &chain);
  for (NftChain& chain : wanted.chains) {
    auto had = held_chains.find(chain.name);
    if (had == held_chains.end()) continue;  // a new chain: nothing looked its sets up before
    std::map<std::pair<std::uint64_t, bool>, const NftGroup*> held_sets;
    for (const NftGroup& g : had->second->groups)
      if (g.has_addresses) held_sets.emplace(std::pair{g.key, g.v6}, &g);
    std::vector<const NftGroup*> held_as;
    for (NftGroup& g : chain.groups) {
      auto set = g.has_addresses ? held_sets.find({g.key, g.v6}) : held_sets.end();
      held_as.push_back(set == held_sets.end() ? nullptr : set->second);
      if (held_as.back()) g.second_name = held_as.back()->second_name;
    }
    if (rule_signature(chain) == rule_signature(*had->second)) continue;
    for (std::size_t i = 0; i < chain.groups.size(); ++i) {
      NftGroup& g = chain.groups[i];
      const NftGroup* h = held_as[i];
      if (!h) continue;
      const bool gains = g.v6 ? !std::ranges::includes(h->v6_ranges, g.v6_ranges) : !std::ranges::includes(h->v4, g.v4);
      if (gains) g.second_name = !h->second_name;
    }
  }
}

std::vector<std::uint64_t> rule_signature(const NftChain& chain) {
  std::vector<std::uint64_t> keys;
  keys.reserve(chain.groups.size());
  for (const NftGroup& g : chain.groups) {
    if (!g.span && !g.second_name) {
      keys.push_back(g.key);
      continue;
    }
    Fnv h;
    h.add(g.key);
    if (g.span) {
      h.add(g.span->first);
      h.add(g.span->second);
    }
    if (g.second_name) h.add(std::uint64_t{1});
    keys.push_back(h.value);
  }
  return keys;
}

}  // namespace hm
