/*
 * Stores the desired filters compactly and turns each one into an engine filter. `push_back`,
 * `append_v4` and `append_v6` group consecutive filters that differ only in their range into runs:
 * each `RunRecord` holds a head with zeroed range fields, where its ranges start in `v4_` or
 * `v6_`, and the list index of its first filter. Indexing searches the runs by that index, and the
 * iterator steps through each run before moving to the next; both rebuild a full `FilterSpec`
 * through `filter_of`. `to_wfp_filter` maps one spec onto the engine's layer, provider, sublayer,
 * weight, action and range condition.
 */
#include "wfp/filter_set.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "wfp/wfp_session.hpp"

namespace hm {

bool is_v6(FilterKind kind) { return kind == FilterKind::V6Range || kind == FilterKind::V6Any; }
bool is_range(FilterKind kind) { return kind == FilterKind::V4Range || kind == FilterKind::V6Range; }

// Each family gets its own prefix, with its fields joined by ':'. An `AppPermit` without a code
// therefore ends in a bare colon: "ap:x.exe:" against "ap:x.exe:DE".
std::string group_key(const FilterGroup& group) {
  using namespace filter_group;
  struct Key {
    std::string operator()(const Country& g) const { return "c:" + g.code; }
    std::string operator()(const Asn& g) const { return fmt::format("a:{}", g.asn); }
    std::string operator()(const AppBlockAll& g) const { return "ab:" + g.path; }
    std::string operator()(const FolderMember& g) const { return "fb:" + g.folder + ":" + g.member; }
    std::string operator()(const AppPermit& g) const { return "ap:" + g.path + ":" + g.code.value_or(""); }
    std::string operator()(const AllowlistBlock&) const { return "al:block"; }
    std::string operator()(const AllowlistApp& g) const { return "al:app:" + g.path; }
    std::string operator()(const AllowlistPublisher& g) const { return "al:pub:" + g.path; }
    std::string operator()(const AllowlistPrivate&) const { return "al:priv"; }
    std::string operator()(const AlertRemote& g) const { return "alert:" + g.path + ":" + to_string(g.remote); }
    std::string operator()(const PublisherBlock& g) const { return "pb:" + g.path; }
    std::string operator()(const WatchFrozen& g) const { return "wb:" + g.path; }
    std::string operator()(const WatchSnapshot& g) const { return "wp:" + g.path + ":" + to_string(g.remote); }
  };
  // `std::visit` needs an overload for every alternative, so a group added to `FilterGroup`
  // without its own key here does not compile.
  return std::visit(Key{}, group);
}

// By eight-byte halves: an apply converts every IPv6 range it adds.
std::array<std::uint8_t, 16> v6_bytes(Uint128 value) {
  // The high 64 bits come first so that the most significant address byte can land at index 0.
  std::uint64_t halves[2] = {static_cast<std::uint64_t>(value >> 64), static_cast<std::uint64_t>(value)};
  // On a little-endian host, swapping each half puts its top byte first. A value whose top byte is
  // 0x20 then gives bytes[0] == 0x20. On a big-endian host the halves are already in network
  // order.
  if constexpr (std::endian::native == std::endian::little)
    for (std::uint64_t& half : halves) half = std::byteswap(half);
  std::array<std::uint8_t, 16> bytes;
  std::memcpy(bytes.data(), halves, 16);
  return bytes;
}

namespace {

// Whether two records differ in their range at most.
bool same_head(const FilterSpec& a, const FilterSpec& b) {
  // Every field except the four range fields is compared, so filters of another group,
  // application, action or kind never share a run.
  return a.kind == b.kind && a.weight == b.weight && a.action == b.action && a.name == b.name &&
         a.app_path == b.app_path && a.group == b.group;
}

FilterSpec head_of(const FilterSpec& spec) {
  FilterSpec head = spec;
  // Zeroing the range keeps the first filter's range out of the run's head, which `Run` exposes
  // with range fields zero.
  head.v4_first = head.v4_last = 0;
  head.v6_first = head.v6_last = 0;
  return head;
}

}  // namespace

FilterList::FilterList(std::initializer_list<FilterSpec> filters) {
  for (const FilterSpec& spec : filters) push_back(spec);
}

FilterSpec FilterList::filter_of(const RunRecord& run, std::size_t offset) const {
  FilterSpec spec = run.head;
  // The `Any` kinds return the head unchanged, with their range fields zero. For a range kind, a
  // run with `first_range` 5 at offset 2 reads element 7.
  if (spec.kind == FilterKind::V4Range) {
    const Ipv4Range& r = v4_[run.first_range + offset];
    spec.v4_first = r.first;
    spec.v4_last = r.last;
  } else if (spec.kind == FilterKind::V6Range) {
    const Ipv6Range& r = v6_[run.first_range + offset];
    spec.v6_first = r.first;
    spec.v6_last = r.last;
  }
  return spec;
}

FilterSpec FilterList::operator[](std::size_t index) const {
  // `upper_bound` finds the first run that starts after `index`, and the run before it holds the
  // filter. With runs starting at 0, 3 and 10, index 4 lands in the second run at offset 1. The
  // index must be below `size()`.
  auto after = std::upper_bound(runs_.begin(), runs_.end(), index,
                                [](std::size_t i, const RunRecord& run) { return i < run.first_filter; });
  const RunRecord& run = *std::prev(after);
  return filter_of(run, index - run.first_filter);
}

bool FilterList::operator==(const FilterList& other) const {
  // The lists are compared filter by filter as rebuilt, not run by run. Two lists split into runs
  // differently therefore still compare equal.
  return size_ == other.size_ && std::equal(begin(), end(), other.begin());
}

void FilterList::start_run(const FilterSpec& head, std::size_t first_range, std::size_t count) {
  runs_.push_back(RunRecord{head_of(head), first_range, count, size_});
  size_ += count;
}

void FilterList::push_back(const FilterSpec& spec) {
  // When the run is extended, the new range is pushed right after the last run's ranges. Any range
  // pushed earlier belongs to that run or to an earlier one, so each run's slice stays contiguous.
  const bool extends = !runs_.empty() && same_head(runs_.back().head, spec);
  if (spec.kind == FilterKind::V4Range) {
    v4_.push_back(Ipv4Range{spec.v4_first, spec.v4_last});
    if (!extends) start_run(spec, v4_.size() - 1, 0);
  } else if (spec.kind == FilterKind::V6Range) {
    v6_.push_back(Ipv6Range{spec.v6_first, spec.v6_last});
    if (!extends) start_run(spec, v6_.size() - 1, 0);
  } else if (!extends) {
    start_run(spec, 0, 0);
  }
  // Runs are created with a count of 0 and counted here, so every run ends with a count of at
  // least 1.
  ++runs_.back().count;
  ++size_;
}

void FilterList::append_v4(const FilterSpec& head, std::span<const Ipv4Range> ranges) {
  // An empty span adds no run. The iterator relies on this, because it assumes no run has a count
  // of 0.
  if (ranges.empty()) return;
  // A new run is always started, even when `head` matches the last run, and the kind is forced to
  // V4Range whatever `head.kind` says.
  start_run(head, v4_.size(), ranges.size());
  runs_.back().head.kind = FilterKind::V4Range;
  v4_.insert(v4_.end(), ranges.begin(), ranges.end());
}

void FilterList::append_v6(const FilterSpec& head, std::span<const Ipv6Range> ranges) {
  if (ranges.empty()) return;
  start_run(head, v6_.size(), ranges.size());
  runs_.back().head.kind = FilterKind::V6Range;
  v6_.insert(v6_.end(), ranges.begin(), ranges.end());
}

void FilterList::clear() {
  runs_.clear();
  v4_.clear();
  v6_.clear();
  size_ = 0;
}

void FilterList::reserve_ranges(std::size_t v4, std::size_t v6) {
  v4_.reserve(v4);
  v6_.reserve(v6);
}

FilterList::Run FilterList::run(std::size_t index) const {
  const RunRecord& r = runs_[index];
  Run out{r.head, {}, {}, r.count};
  // The spans and `head` point into the list's vectors, so any later append can leave them
  // dangling.
  if (r.head.kind == FilterKind::V4Range) out.v4 = std::span(v4_).subspan(r.first_range, r.count);
  if (r.head.kind == FilterKind::V6Range) out.v6 = std::span(v6_).subspan(r.first_range, r.count);
  return out;
}

FilterSpec FilterList::const_iterator::operator*() const { return list_->filter_of(list_->runs_[run_], offset_); }

FilterList::const_iterator& FilterList::const_iterator::operator++() {
  // The end iterator is (run count, offset 0). Moving past a run's last filter wraps to that same
  // form.
  if (++offset_ == list_->runs_[run_].count) {
    ++run_;
    offset_ = 0;
  }
  return *this;
}

WfpFilter to_wfp_filter(const FilterSpec& spec, bool persistent) {
  WfpFilter filter;
  filter.layer = is_v6(spec.kind) ? LAYER_ALE_AUTH_CONNECT_V6 : LAYER_ALE_AUTH_CONNECT_V4;
  filter.sublayer = SUBLAYER_KEY;
  filter.provider_key = PROVIDER_KEY;
  filter.display_name = spec.name;
  filter.description = spec.name;
  filter.weight = spec.weight;
  filter.persistent = persistent;
  // `Block` (0) gives `WFP_ACTION_BLOCK` and `Permit` (1) gives the value after it.
  filter.action = WFP_ACTION_BLOCK + static_cast<std::uint32_t>(spec.action);
  // The `Any` kinds get no condition, so they match every remote address of their family. IPv4
  // bounds are passed in host order, while IPv6 bounds go through `v6_bytes`.
  if (spec.kind == FilterKind::V4Range)
    filter.conditions.push_back(WfpRemoteRangeV4{spec.v4_first, spec.v4_last});
  else if (spec.kind == FilterKind::V6Range)
    filter.conditions.push_back(WfpRemoteRangeV6{v6_bytes(spec.v6_first), v6_bytes(spec.v6_last)});
  return filter;
}

}  // namespace hm
