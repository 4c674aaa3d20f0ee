/*
 * Packs filters into shared shapes plus a per-filter range, keeps them in an id-ordered table
 * whose dead entries allow undo, and charges their memory to accounts. FilterShapes::make moves a
 * filter's first range into the CompactFilter's low_/high_ bytes. It then finds or creates the
 * shape that holds everything else, trying the last shape before hashing. FilterTable holds
 * CompactFilters by id and reports each change of liveness to its FilterUsage. FilterUsage counts
 * filters per account and charges each shape's bytes once, while at least one live filter holds
 * that shape. Shapes outlive their filters until sweep drops those that only the shape set still
 * holds.
 */
#include "platform/wfp_filter_store.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <tuple>

namespace hm {

namespace {

// Only the two address range alternatives count; an application id condition is never a range.
bool is_range(const WfpCondition& c) {
  return std::holds_alternative<WfpRemoteRangeV4>(c) || std::holds_alternative<WfpRemoteRangeV6>(c);
}

// The empty range that holds the place of a filter's own range in its shape.
WfpCondition placeholder(const WfpCondition& range) {
  // Any condition that is not a V4 range yields a V6 placeholder; make passes only the condition
  // at a filter's range slot.
  if (std::holds_alternative<WfpRemoteRangeV4>(range)) return WfpRemoteRangeV4{};
  return WfpRemoteRangeV6{};
}

// Whether `shape` is the shape of `filter` (whose own range is at `slot`).
bool shape_of(const FilterShape& shape, const WfpFilter& filter, int slot, std::uint64_t owner) {
  // The scalar and size checks run first, so most mismatches skip the per-condition pass; the
  // charge is never compared.
  if (shape.range_slot != slot || shape.dynamic_owner != owner || shape.weight != filter.weight ||
      shape.action != filter.action || shape.persistent != filter.persistent || shape.layer != filter.layer ||
      shape.sublayer != filter.sublayer || shape.provider_key != filter.provider_key ||
      shape.conditions.size() != filter.conditions.size() || shape.display_name != filter.display_name ||
      shape.description != filter.description)
    return false;
  // The shape holds a placeholder at its slot, so only the family is compared there; the filter's
  // actual bounds are checked separately, by CompactFilter::is.
  return same_conditions_but_range(shape.conditions, filter.conditions, slot);
}

// Each step depends on the previous seed, so the order in which fields are mixed changes the
// result.
std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Covers names, weight, action, owner, slot, persistence, layers, each condition's kind and
// application ids, but not the provider key or any range bounds. Shapes that differ only there
// share a hash and are told apart by the full comparison in make.
std::size_t hash_of(const FilterShape& s) {
  std::hash<std::string_view> text;
  std::size_t h = text(s.display_name);
  h = mix(h, text(s.description));
  h = mix(h, s.weight);
  h = mix(h, s.action);
  h = mix(h, s.dynamic_owner);
  // Slot and persistence share one value: slot -1 gives 0 and slot 2 gives 6, and the low bit
  // holds persistence, so a persistent shape with slot 2 mixes in 7.
  h = mix(h, static_cast<std::size_t>(s.range_slot + 1) << 1 | (s.persistent ? 1 : 0));
  // The layer and sublayer GUIDs are hashed as their 16 raw bytes.
  h = mix(h, text(std::string_view(reinterpret_cast<const char*>(s.layer.bytes.data()), 16)));
  h = mix(h, text(std::string_view(reinterpret_cast<const char*>(s.sublayer.bytes.data()), 16)));
  for (const WfpCondition& c : s.conditions) {
    // Only the variant index of each condition is mixed; range values are left to the equality
    // check.
    h = mix(h, c.index());
    if (auto* app = std::get_if<WfpAppIdEquals>(&c))
      h = mix(h, text(std::string_view(reinterpret_cast<const char*>(app->app_id.data()), app->app_id.size())));
  }
  return h;
}

// What a shape holds in memory: itself, its texts and conditions, and its place among the shapes.
std::size_t bytes_of(const FilterShape& s) {
  constexpr std::size_t HELD_ONCE = 64;  // the shared pointer's count and the shapes' table entry
  // Capacities rather than sizes are counted, since capacity is what the allocations hold.
  std::size_t bytes = sizeof(FilterShape) + HELD_ONCE + s.conditions.capacity() * sizeof(WfpCondition);
  for (const std::string* text : {&s.display_name, &s.description})
    if (text->capacity() > std::string().capacity()) bytes += text->capacity() + 1;
  for (const WfpCondition& c : s.conditions)
    if (auto* app = std::get_if<WfpAppIdEquals>(&c)) bytes += app->app_id.capacity();
  return bytes;
}

}  // namespace

FilterUsage::Held& FilterUsage::held(std::uint32_t account) {
  // The cached index is tried first; the loop below leaves last_ at the index it finds.
  if (last_ < accounts_.size() && accounts_[last_].first == account) return accounts_[last_].second;
  for (last_ = 0; last_ < accounts_.size(); ++last_)
    if (accounts_[last_].first == account) return accounts_[last_].second;
  // When the loop finds nothing, last_ equals the old size, which is the index of the entry
  // appended here, so the next call for this account hits the cache.
  accounts_.emplace_back(account, Held{});
  return accounts_.back().second;
}

// Read-only lookup: an account never seen gives zero counts and, unlike held, adds no entry.
FilterUsage::Held FilterUsage::of(std::uint32_t account) const {
  for (const auto& [held_by, held] : accounts_)
    if (held_by == account) return held;
  return {};
}

void FilterUsage::add(const CompactFilter& filter, std::uint32_t account) {
  Held& mine = held(account);
  ++mine.filters;
  ++total_.filters;
  FilterShape::Charge& charge = filter.shape().charge;
  // Only the first live filter of a shape charges the shape's bytes, to that filter's account;
  // later filters count only as filters. Example: live filters of one shape added by accounts 1, 2
  // and 1 put all the shape bytes on account 1.
  if (charge.live++ != 0) return;
  charge.account = account;
  mine.shape_bytes += charge.bytes;
  total_.shape_bytes += charge.bytes;
}

void FilterUsage::remove(const CompactFilter& filter, std::uint32_t account) {
  --held(account).filters;
  --total_.filters;
  FilterShape::Charge& charge = filter.shape().charge;
  if (--charge.live != 0) return;
  // The bytes are taken back from the account that was charged, which may differ from the account
  // of the filter removed last.
  held(charge.account).shape_bytes -= charge.bytes;
  total_.shape_bytes -= charge.bytes;
}

// The first range found is the slot; any later range stays an ordinary condition of the shape and
// must match exactly.
int range_slot_of(const WfpFilter& filter) {
  for (std::size_t i = 0; i < filter.conditions.size(); ++i)
    if (is_range(filter.conditions[i])) return static_cast<int>(i);
  return -1;
}

// Vectors of unequal size differ at once. At the slot only the alternative index is compared, so a
// V4 range never matches a V6 one.
bool same_conditions_but_range(const std::vector<WfpCondition>& a, const std::vector<WfpCondition>& b, int slot) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (static_cast<int>(i) == slot) {
      if (a[i].index() != b[i].index()) return false;
    } else if (a[i] != b[i]) {
      return false;
    }
  }
  return true;
}

// The checks run in a fixed order and the first failing one is returned: name, layer, action, then
// the conditions.
std::uint32_t filter_fault(const WfpFilter& filter) {
  if (filter.display_name.empty()) return wfp_code::null_display_name;
  if (filter.layer != LAYER_ALE_AUTH_CONNECT_V4 && filter.layer != LAYER_ALE_AUTH_CONNECT_V6)
    return wfp_code::layer_not_found;
  if (filter.action != WFP_ACTION_BLOCK && filter.action != WFP_ACTION_PERMIT) return wfp_code::invalid_action_type;
  return conditions_fault(filter);
}

std::uint32_t conditions_fault(const WfpFilter& filter) {
  // Any layer that is not V4 is taken as V6; filter_fault has rejected the other layers before it
  // calls this.
  const bool v4_layer = filter.layer == LAYER_ALE_AUTH_CONNECT_V4;
  for (const auto& condition : filter.conditions) {
    if (std::holds_alternative<WfpRemoteRangeV4>(condition)) {
      if (!v4_layer) return wfp_code::type_mismatch;
      if (bounds_swapped(condition)) return wfp_code::invalid_range;
    } else if (std::holds_alternative<WfpRemoteRangeV6>(condition)) {
      if (v4_layer) return wfp_code::type_mismatch;
      if (bounds_swapped(condition)) return wfp_code::invalid_range;
    } else if (std::get<WfpAppIdEquals>(condition).app_id.empty()) {
      return wfp_code::zero_length_array;
    }
  }
  return wfp_code::ok;
}

bool bounds_swapped(const WfpCondition& range) {
  // V4 bounds compare as numbers; V6 byte arrays compare lexicographically.
  if (auto* r = std::get_if<WfpRemoteRangeV4>(&range)) return r->low > r->high;
  if (auto* r6 = std::get_if<WfpRemoteRangeV6>(&range)) return r6->low > r6->high;
  return false;
}

bool CompactFilter::v6_range() const {
  // Precondition: has_range(). The placeholder at the slot tells the family.
  return std::holds_alternative<WfpRemoteRangeV6>(shape_->conditions[static_cast<std::size_t>(shape_->range_slot)]);
}

WfpRemoteRangeV4 CompactFilter::range_v4() const {
  WfpRemoteRangeV4 r;
  // The first four bytes of low_ and high_ hold the V4 bounds in host order, as make stored them.
  std::memcpy(&r.low, low_.data(), 4);
  std::memcpy(&r.high, high_.data(), 4);
  return r;
}

std::strong_ordering CompactFilter::range_order(const CompactFilter& other) const {
  if (!has_range()) return std::strong_ordering::equal;
  // V4 bounds are read back as numbers because their bytes are in host order, so comparing the
  // arrays would not follow the value on a little-endian host. Only this filter's family is
  // checked, so both filters must share a shape.
  if (v6_range()) return std::tie(low_, high_) <=> std::tie(other.low_, other.high_);
  const WfpRemoteRangeV4 a = range_v4(), b = other.range_v4();
  return std::tie(a.low, a.high) <=> std::tie(b.low, b.high);
}

WfpFilter CompactFilter::expand() const {
  WfpFilter f;
  expand_into(f);
  return f;
}

void CompactFilter::expand_into(WfpFilter& f) const {
  assign_all_but_conditions(f, *shape_);
  // Clearing keeps the vector's capacity, so refilling a reused WfpFilter avoids reallocation.
  f.conditions.clear();
  visit_conditions([&](const WfpCondition& c) { f.conditions.push_back(c); });
}

bool CompactFilter::is(const WfpFilter& filter, std::uint64_t dynamic_owner) const {
  const int slot = range_slot_of(filter);
  // The shape check covers everything but the bounds, so a filter with no range is fully matched
  // by it.
  if (!shape_of(*shape_, filter, slot, dynamic_owner)) return false;
  if (slot < 0) return true;
  const WfpCondition& range = filter.conditions[static_cast<std::size_t>(slot)];
  if (auto* r = std::get_if<WfpRemoteRangeV4>(&range)) return range_v4() == *r;
  return range_v6() == std::get<WfpRemoteRangeV6>(range);
}

CompactFilter FilterShapes::make(const WfpFilter& filter, std::uint64_t dynamic_owner) {
  CompactFilter out;
  // The range bytes are taken first, because both the cached-shape and the new-shape paths return
  // out with them.
  const int slot = range_slot_of(filter);
  if (slot >= 0) {
    const WfpCondition& range = filter.conditions[static_cast<std::size_t>(slot)];
    if (auto* r = std::get_if<WfpRemoteRangeV4>(&range)) {
      // A V4 range fills only the first four bytes; the rest stay zero, so same_as can compare
      // whole arrays.
      std::memcpy(out.low_.data(), &r->low, 4);
      std::memcpy(out.high_.data(), &r->high, 4);
    } else {
      const auto& r6 = std::get<WfpRemoteRangeV6>(range);
      out.low_ = r6.low;
      out.high_ = r6.high;
    }
  }
  // Filters of one family tend to arrive in a row, so the last shape is tried before a new one is
  // built and hashed.
  if (last_ && shape_of(*last_, filter, slot, dynamic_owner)) {
    out.shape_ = last_;
    return out;
  }
  auto shape = std::make_shared<FilterShape>(FilterShape{filter.layer, filter.sublayer, filter.provider_key,
                                                         filter.display_name, filter.description, filter.weight,
                                                         filter.persistent, filter.action, filter.conditions, slot,
                                                         dynamic_owner, {}});
  // The filter's own range is replaced by an empty one of its family, so filters that differ only
  // in that range make equal shapes.
  if (slot >= 0)
    shape->conditions[static_cast<std::size_t>(slot)] = placeholder(shape->conditions[static_cast<std::size_t>(slot)]);
  // Bytes are measured on the candidate; if an equal shape already exists, the candidate is
  // dropped and the stored shape keeps its own count.
  shape->charge.bytes = bytes_of(*shape);
  const std::size_t hash = hash_of(*shape);
  auto [first, last] = shapes_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    // Equal hashes can still hide different shapes, so each candidate is compared in full.
    // Charge's operator== always returns true, which leaves the charge out of the comparison.
    if (*it->second == *shape) {
      last_ = out.shape_ = it->second;
      return out;
    }
  }
  last_ = out.shape_ = shapes_.emplace(hash, std::move(shape))->second;
  return out;
}

void FilterShapes::sweep() {
  // last_ is released first: while it points at a shape, that shape's use count is at least 2 and
  // it would survive the sweep.
  last_.reset();
  // A count of 1 means only this set holds the shape: no CompactFilter or held_shape copy of it
  // remains.
  std::erase_if(shapes_, [](const auto& entry) { return entry.second.use_count() == 1; });
}

std::size_t FilterShapes::size() const { return shapes_.size(); }

FilterTable::Entry* FilterTable::slot(std::uint64_t id) {
  // A replace deletes every filter in id order: the entry after the last one found is tried
  // first, and the last one found itself (a call often looks a filter up twice).
  if (hint_ < entries_.size() && (entries_[hint_].id & ~DEAD) == id) return &entries_[hint_++];
  // Example: finding an id at index 5 sets hint_ to 6. A lookup of the entry at index 6 then
  // passes the first test and moves hint_ to 7, and a second lookup of that same id passes this
  // test.
  if (hint_ > 0 && hint_ <= entries_.size() && (entries_[hint_ - 1].id & ~DEAD) == id) return &entries_[hint_ - 1];
  // Binary search with the DEAD bit masked off, since dead entries keep their place in id order.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const Entry& e, std::uint64_t value) { return (e.id & ~DEAD) < value; });
  if (it == entries_.end() || (it->id & ~DEAD) != id) return nullptr;
  // The hint is set just past the found entry, which is where the first fast test looks.
  hint_ = static_cast<std::size_t>(it - entries_.begin()) + 1;
  return &*it;
}

const CompactFilter* FilterTable::find(std::uint64_t id) {
  const Entry* e = slot(id);
  // Dead entries are hidden here; find_any returns them.
  return e && (e->id & DEAD) == 0 ? &e->filter : nullptr;
}

const CompactFilter* FilterTable::find_any(std::uint64_t id) {
  const Entry* e = slot(id);
  return e ? &e->filter : nullptr;
}

std::optional<std::uint64_t> FilterTable::last_id() const {
  // Scanning from the back yields the highest live id; dead ids are skipped even when they are
  // higher.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if ((it->id & DEAD) == 0) return it->id;
  return std::nullopt;
}

void FilterTable::insert(std::uint64_t id, CompactFilter filter, std::uint32_t account) {
  // The new filter is counted before the old one of the same id is removed, so a shape they share
  // keeps a nonzero live count and is not uncharged and recharged.
  usage_.add(filter, account);
  // Ids normally grow, so appending is the common path; DEAD is masked so that a dead last entry
  // with a lower id still permits the append.
  if (entries_.empty() || (entries_.back().id & ~DEAD) < id) {
    ++live_;
    entries_.push_back(Entry{id, std::move(filter), account});
    return;
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const Entry& e, std::uint64_t value) { return (e.id & ~DEAD) < value; });
  if (it != entries_.end() && (it->id & ~DEAD) == id) {
    // A dead entry's usage was already removed when it was erased, so only the live count changes;
    // a live entry gives its usage back.
    if ((it->id & DEAD) != 0) ++live_;
    else usage_.remove(it->filter, it->account);
    *it = Entry{id, std::move(filter), account};
    return;
  }
  ++live_;
  entries_.insert(it, Entry{id, std::move(filter), account});
}

bool FilterTable::erase(std::uint64_t id) {
  Entry* e = slot(id);
  if (!e || (e->id & DEAD) != 0) return false;
  // The entry stays in place with its filter and account, so revive and find_any can still reach
  // it.
  e->id |= DEAD;
  --live_;
  usage_.remove(e->filter, e->account);
  return true;
}

void FilterTable::revive(std::uint64_t id) {
  Entry* e = slot(id);
  // Reviving a live or absent id does nothing.
  if (!e || (e->id & DEAD) == 0) return;
  e->id &= ~DEAD;
  ++live_;
  usage_.add(e->filter, e->account);
}

void FilterTable::compact() {
  // Removing entries shifts every later index, which is why hint_ is reset.
  std::erase_if(entries_, [](const Entry& e) { return (e.id & DEAD) != 0; });
  entries_.shrink_to_fit();
  hint_ = 0;
}

}  // namespace hm
