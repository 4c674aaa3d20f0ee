#pragma once
// The desired filters of the program: every apply turns the whole rule set into one ordered
// list of these and replaces the installed filters by it. Families, names, weights and groups.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/ip_addr.hpp"
#include "lokar/ip_tables.hpp"
#include "lokar/range_set.hpp"
#include "platform/wfp_engine.hpp"

namespace hm {

// Layer (IPv4 or IPv6 connect) and whether a remote-address range applies.
enum class FilterKind : std::uint8_t { V4Range = 0, V6Range = 1, V4Any = 2, V6Any = 3 };

// The engine's action type is 0x1001 plus this value.
enum class FilterAction : std::uint8_t { Block = 0, Permit = 1 };

bool is_v6(FilterKind kind);
bool is_range(FilterKind kind);

// Weights order the families inside the program's sublayer: the matching filter of the highest
// weight decides.
namespace filter_weight {
inline constexpr std::uint64_t allowlist_block_all = 0x800;
inline constexpr std::uint64_t country = 0x1000;
inline constexpr std::uint64_t asn = 0x2000;
inline constexpr std::uint64_t app_block = 0x3800;  // app block-all, no-internet, folder, publisher-block
inline constexpr std::uint64_t app_permit = 0x3900;  // app permit, app except
inline constexpr std::uint64_t allowlist_app = 0x3a00;
inline constexpr std::uint64_t allowlist_private = 0x3b00;
inline constexpr std::uint64_t alert_block = 0x3c00;
inline constexpr std::uint64_t watch_frozen = 0x3e00;
inline constexpr std::uint64_t watch_snapshot = 0x3f00;
}  // namespace filter_weight

// The family of a filter and the identity the merge of a very large set groups by.
namespace filter_group {
struct Country {
  std::string code;
  bool operator==(const Country&) const = default;
};
struct Asn {
  std::uint32_t asn = 0;
  bool operator==(const Asn&) const = default;
};
struct AppBlockAll {
  std::string path;
  bool operator==(const AppBlockAll&) const = default;
};
struct FolderMember {
  std::string folder;
  std::string member;
  bool operator==(const FolderMember&) const = default;
};
struct AppPermit {
  std::string path;
  std::optional<std::string> code;  // absent for an AS-number exception
  bool operator==(const AppPermit&) const = default;
};
struct AllowlistBlock {
  bool operator==(const AllowlistBlock&) const = default;
};
struct AllowlistApp {
  std::string path;
  bool operator==(const AllowlistApp&) const = default;
};
struct AllowlistPublisher {
  std::string path;
  bool operator==(const AllowlistPublisher&) const = default;
};
struct AllowlistPrivate {
  bool operator==(const AllowlistPrivate&) const = default;
};
struct AlertRemote {
  std::string path;
  IpAddr remote;
  bool operator==(const AlertRemote&) const = default;
};
struct PublisherBlock {
  std::string path;
  bool operator==(const PublisherBlock&) const = default;
};
struct WatchFrozen {
  std::string path;
  bool operator==(const WatchFrozen&) const = default;
};
struct WatchSnapshot {
  std::string path;
  IpAddr remote;
  bool operator==(const WatchSnapshot&) const = default;
};
}  // namespace filter_group

using FilterGroup =
    std::variant<filter_group::Country, filter_group::Asn, filter_group::AppBlockAll, filter_group::FolderMember,
                 filter_group::AppPermit, filter_group::AllowlistBlock, filter_group::AllowlistApp,
                 filter_group::AllowlistPublisher, filter_group::AllowlistPrivate, filter_group::AlertRemote,
                 filter_group::PublisherBlock, filter_group::WatchFrozen, filter_group::WatchSnapshot>;

// "c:{}", "a:{}", "ab:{}", "fb:{}:{}", "ap:{}:{}", "al:block", "al:app:{}", "al:pub:{}", "al:priv",
// "alert:{}:{}", "pb:{}", "wb:{}", "wp:{}:{}".
std::string group_key(const FilterGroup& group);

// One desired filter. A range made from one address has first == last.
struct FilterSpec {
  FilterKind kind = FilterKind::V4Any;
  std::uint32_t v4_first = 0;  // host order; V4Range only
  std::uint32_t v4_last = 0;
  Uint128 v6_first = 0;  // first address byte most significant; V6Range only
  Uint128 v6_last = 0;
  std::uint64_t weight = 0;
  FilterGroup group;
  std::optional<std::string> app_path;  // present: the filter matches only this application
  std::string name;                      // display name and description
  FilterAction action = FilterAction::Block;
  bool operator==(const FilterSpec&) const = default;
};

// A list of filters held compactly: a run of filters that differ only in their range keeps one
// record (its head) and each filter's range, so that the hundreds of thousands of ranges of a
// country cost their bytes each rather than a whole record each. Reading gives whole records.
class FilterList {
 public:
  FilterList() = default;
  FilterList(std::initializer_list<FilterSpec> filters);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  FilterSpec operator[](std::size_t index) const;
  FilterSpec back() const { return (*this)[size_ - 1]; }
  bool operator==(const FilterList& other) const;

  // Appends one filter; the range fields of a kind without range are not kept.
  void push_back(const FilterSpec& spec);
  // Appends one filter of `head` (whose range fields are not used) per range.
  void append_v4(const FilterSpec& head, std::span<const Ipv4Range> ranges);
  void append_v6(const FilterSpec& head, std::span<const Ipv6Range> ranges);
  // Empties the list and keeps its storage.
  void clear();
  void reserve_ranges(std::size_t v4, std::size_t v6);

  // A run: its head (range fields zero) and its filters' ranges; for the kinds without range,
  // `count` equal filters.
  struct Run {
    const FilterSpec& head;
    std::span<const Ipv4Range> v4;
    std::span<const Ipv6Range> v6;
    std::size_t count;
  };
  std::size_t run_count() const { return runs_.size(); }
  Run run(std::size_t index) const;

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = FilterSpec;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = FilterSpec;
    const_iterator() = default;
    FilterSpec operator*() const;
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    friend class FilterList;
    const_iterator(const FilterList* list, std::size_t run) : list_(list), run_(run) {}
    const FilterList* list_ = nullptr;
    std::size_t run_ = 0;
    std::size_t offset_ = 0;  // within the run
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, runs_.size()); }

 private:
  struct RunRecord {
    FilterSpec head;
    std::size_t first_range = 0;   // in `v4_` or `v6_`, by the head's kind
    std::size_t count = 0;
    std::size_t first_filter = 0;  // the list index of the run's first filter
  };
  FilterSpec filter_of(const RunRecord& run, std::size_t offset) const;
  void start_run(const FilterSpec& head, std::size_t first_range, std::size_t count);

  std::vector<RunRecord> runs_;
  std::vector<Ipv4Range> v4_;
  std::vector<Ipv6Range> v6_;
  std::size_t size_ = 0;
};

// The complete list of desired filters, in the order they are added.
struct FilterSet {
  FilterList filters;
};

// The engine filter for `spec` in the program's provider and sublayer, without the
// application-id condition (the caller appends it, after the range condition).
WfpFilter to_wfp_filter(const FilterSpec& spec, bool persistent);

// A 128-bit address value as 16 bytes in network order.
std::array<std::uint8_t, 16> v6_bytes(Uint128 value);

}  // namespace hm
