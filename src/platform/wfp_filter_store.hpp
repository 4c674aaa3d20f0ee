#pragma once
// How an engine keeps hundreds of thousands of filters: what the filters of one family share
// (keys, names, weight, action, application ids, owner) is held once as a shape, and each filter
// is its id, its shape and its one address range. A country's ranges cost some 56 bytes each
// instead of a whole filter each.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/wfp_engine.hpp"

namespace hm {

// The status an engine refuses `filter` with for what the filter holds by itself (its provider
// and sublayer aside): no display name, not a connect layer, an unknown action, a range of the
// other family or with its bounds swapped, an empty application id. 0 when there is none.
std::uint32_t filter_fault(const WfpFilter& filter);

// The place of a filter's first address range among its conditions; -1 when it has none.
int range_slot_of(const WfpFilter& filter);

// Whether two filters' conditions are the same but for the ranges at `slot`, which need only be of
// the same family: the filters then share a shape.
bool same_conditions_but_range(const std::vector<WfpCondition>& a, const std::vector<WfpCondition>& b, int slot);

// The part of `filter_fault` that the engine checks last, after the provider and the sublayer:
// a range of the other family or with its bounds swapped, an empty application id.
std::uint32_t conditions_fault(const WfpFilter& filter);

// Whether an address range has its bounds swapped (false for any other condition).
bool bounds_swapped(const WfpCondition& range);

// Every field of a filter but its conditions, from a filter or a filter shape into `to`, whose
// storage is used again.
template <class Filter>
void assign_all_but_conditions(WfpFilter& to, const Filter& from) {
  to.layer = from.layer;
  to.sublayer = from.sublayer;
  to.provider_key = from.provider_key;
  to.display_name = from.display_name;
  to.description = from.description;
  to.weight = from.weight;
  to.persistent = from.persistent;
  to.action = from.action;
}

// Everything of a filter but its first address range, whose place in `conditions` holds an
// empty range of the same kind.
struct FilterShape {
  Guid layer;
  Guid sublayer;
  std::optional<Guid> provider_key;
  std::string display_name;
  std::string description;
  std::uint64_t weight = 0;
  bool persistent = false;
  std::uint32_t action = 0;
  std::vector<WfpCondition> conditions;
  int range_slot = -1;              // index of the filter's own range in `conditions`, -1: none
  std::uint64_t dynamic_owner = 0;  // the dynamic session that added the filter, or 0
  // What the shape costs while live filters hold it (not part of what the shape is): its bytes,
  // the live filters that hold it, and the account they are charged to.
  struct Charge {
    std::size_t bytes = 0;
    std::size_t live = 0;
    std::uint32_t account = 0;
    bool operator==(const Charge&) const { return true; }
  };
  mutable Charge charge;
  bool operator==(const FilterShape&) const = default;
};

// One filter: its shape and its own range (IPv4 bounds in the first four bytes, host order).
class CompactFilter {
 public:
  const FilterShape& shape() const { return *shape_; }
  // The same, held: while it is, no other shape takes its place in memory.
  std::shared_ptr<const FilterShape> held_shape() const { return shape_; }
  bool has_range() const { return shape_->range_slot >= 0; }
  bool v6_range() const;
  // The range of an IPv4 or IPv6 range condition.
  WfpRemoteRangeV4 range_v4() const;
  WfpRemoteRangeV6 range_v6() const { return WfpRemoteRangeV6{low_, high_}; }
  // Each condition in order, the filter's own range in its place.
  template <class Visit>
  void visit_conditions(Visit&& visit) const {
    const auto& conditions = shape_->conditions;
    for (std::size_t i = 0; i < conditions.size(); ++i) {
      if (static_cast<int>(i) != shape_->range_slot) {
        visit(conditions[i]);
      } else if (v6_range()) {
        visit(WfpCondition(range_v6()));
      } else {
        visit(WfpCondition(range_v4()));
      }
    }
  }
  WfpFilter expand() const;
  // The same into `out`, whose storage is used again.
  void expand_into(WfpFilter& out) const;
  // Whether this is the filter `filter` added by the session `dynamic_owner` (0: none) gives.
  bool is(const WfpFilter& filter, std::uint64_t dynamic_owner) const;
  // Whether both are the same filter: one shape (of the same `FilterShapes`) and one range.
  bool same_as(const CompactFilter& other) const {
    return shape_ == other.shape_ && low_ == other.low_ && high_ == other.high_;
  }
  // The order of the two filters' ranges, by their first and then their last address; filters
  // without a range are equal. For filters of one shape.
  std::strong_ordering range_order(const CompactFilter& other) const;

 private:
  friend class FilterShapes;
  std::shared_ptr<const FilterShape> shape_;
  std::array<std::uint8_t, 16> low_{};
  std::array<std::uint8_t, 16> high_{};
};

// The shapes in use, each held once.
class FilterShapes {
 public:
  CompactFilter make(const WfpFilter& filter, std::uint64_t dynamic_owner);
  // Forgets the shapes no filter holds any more.
  void sweep();
  std::size_t size() const;

 private:
  std::unordered_multimap<std::size_t, std::shared_ptr<const FilterShape>> shapes_;
  // Filters of one family come one after another: the last shape is tried first.
  std::shared_ptr<const FilterShape> last_;
};

// Whose the filters are: an account (a user) each, and what the live ones of each account hold,
// the number of filters and the bytes of the shapes they brought (a shape is charged to the
// account of the filter that made it live, until no live filter holds it).
inline constexpr std::uint32_t NO_ACCOUNT = UINT32_MAX;  // nobody's: counted in the totals only
class FilterUsage {
 public:
  struct Held {
    std::size_t filters = 0;
    std::size_t shape_bytes = 0;
  };
  Held of(std::uint32_t account) const;
  const Held& total() const { return total_; }
  // A filter of `account` became live; went.
  void add(const CompactFilter& filter, std::uint32_t account);
  void remove(const CompactFilter& filter, std::uint32_t account);

 private:
  Held& held(std::uint32_t account);
  // Few accounts hold filters at once, and one after another adds many: a list, the last one
  // found tried first.
  std::vector<std::pair<std::uint32_t, Held>> accounts_;
  std::size_t last_ = 0;
  Held total_;
};

// Filters by id, in id order, in blocks that growth never copies (a replace doubles the table for
// a while). A deleted filter stays as a dead entry until `compact`, so that undoing the deletion
// finds it again; ids are never reused.
class FilterTable {
 public:
  struct Entry {
    std::uint64_t id = 0;  // the top bit marks a dead entry
    CompactFilter filter;
    std::uint32_t account = NO_ACCOUNT;
  };

  std::size_t size() const { return live_; }
  std::size_t dead() const { return entries_.size() - live_; }
  const FilterUsage& usage() const { return usage_; }
  bool empty() const { return live_ == 0; }
  const CompactFilter* find(std::uint64_t id);
  // The same, dead or alive (what an enumeration snapshot taken before a deletion still shows).
  const CompactFilter* find_any(std::uint64_t id);
  std::optional<std::uint64_t> last_id() const;
  // Adds a filter of `account`; one of the same id, dead or alive, is replaced by it.
  void insert(std::uint64_t id, CompactFilter filter, std::uint32_t account = NO_ACCOUNT);
  // Makes a live filter dead (false when there is none of that id), and a dead one live again.
  bool erase(std::uint64_t id);
  void revive(std::uint64_t id);
  // Makes the dead filter of `id` live again when `pred` holds for it; whether it did.
  template <class Pred>
  bool revive_if(std::uint64_t id, Pred&& pred) {
    Entry* e = slot(id);
    if (!e || (e->id & DEAD) == 0 || !pred(e->filter)) return false;
    e->id &= ~DEAD;
    ++live_;
    usage_.add(e->filter, e->account);
    return true;
  }
  // Makes every live filter that `pred` holds for dead; how many.
  template <class Pred>
  std::size_t erase_if(Pred&& pred) {
    std::size_t erased = 0;
    for (Entry& e : entries_) {
      if ((e.id & DEAD) == 0 && pred(e.filter)) {
        e.id |= DEAD;
        usage_.remove(e.filter, e.account);
        ++erased;
      }
    }
    live_ -= erased;
    return erased;
  }
  // Live filters in id order.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const Entry& e : entries_)
      if ((e.id & DEAD) == 0) visit(e.id, e.filter);
  }
  // Drops the dead entries; only while no undo step may still name them.
  void compact();
  // Whether enough entries are dead for `compact` to be worth its pass.
  bool worth_compacting() const { return entries_.size() - live_ > live_ / 4 + 64; }

 private:
  static constexpr std::uint64_t DEAD = std::uint64_t{1} << 63;
  Entry* slot(std::uint64_t id);  // the entry of `id`, live or dead
  std::deque<Entry> entries_;
  std::size_t live_ = 0;
  FilterUsage usage_;
  std::size_t hint_ = 0;  // where the next lookup is tried first
};

}  // namespace hm
