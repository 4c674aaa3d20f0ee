#pragma once
// The country table ("LKXB") and the ASN table ("LKXA"): parsed once at start, read-only after,
// looked up on every new connection and drop event.
//
// The records are indexed by the top bits of their first addresses (18 for IPv4, 16 for IPv6).
// An IPv4 record keeps its first and last address and its value together, so the search and
// its answer share cache lines; IPv6 keeps the high halves of the first addresses apart, as
// the search reads only them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ip_addr.hpp"
#include "lokar/large_vector.hpp"

namespace hm {

using Uint128 = unsigned __int128;
using CountryCode = std::array<char, 2>;

// Sorted, disjoint, inclusive ranges with one value each. `Addr` is std::uint32_t (IPv4) or
// Uint128 (IPv6), both in host order (first octet most significant).
template <class Addr, class Value>
class RangeList {
 public:
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  Addr first(std::size_t i) const;
  Addr last(std::size_t i) const;
  const Value& value(std::size_t i) const { return records_[i].value; }

  // Appends a record; records must come sorted by first address. Call finish() after the last.
  void push_back(Addr first, Addr last, const Value& value);
  void reserve(std::size_t n);
  void finish();

  // The value of the range holding `addr`, null when none does: only the last range starting
  // at or below the address is a candidate.
  const Value* find(Addr addr) const;

  // Rewrites every value in place (with the copies that blocks keep for themselves).
  template <class F>
  void update_values(F f) {
    for (auto& r : records_) f(r.value);
    for (auto& b : buckets_)
      if (b.kind == BucketKind::Covered) f(b.value);
  }

  // Bytes held by the arrays, for reporting.
  std::size_t memory_bytes() const;

 private:
  static constexpr bool kWide = sizeof(Addr) > 4;
  struct NarrowRecord {
    std::uint32_t first, last;
    Value value;
  };
  struct WideTail {
    std::uint64_t last_high, last_low;
    Value value;
  };
  // IPv4: whole records. IPv6: the last address and the value, with the first address in the
  // two arrays below (the high halves alone are what the search reads).
  LargeVector<std::conditional_t<kWide, WideTail, NarrowRecord>> records_;
  LargeVector<std::uint64_t> first_high_, first_low_;  // IPv6 only
  // One entry per block of addresses sharing their top bits (up to 18 of them), plus
  // an end marker. `first_record` counts the records that start below the block. Most blocks
  // hold no record start and lie wholly inside one range or one gap: their entry holds the
  // answer, with no search at all.
  enum class BucketKind : std::uint8_t { Search, Covered, Empty };
  struct Bucket {
    std::uint32_t first_record = 0;
    BucketKind kind = BucketKind::Search;
    Value value{};
  };
  std::vector<Bucket> buckets_;
  int shift_ = 0;  // address bits below the block number
};

// What an ASN range maps to: its AS number and, resolved once at parse time, the organisation
// name that lookups return (offset and length in the organisation text).
struct AsnRef {
  std::uint32_t asn = 0;
  std::uint32_t name_offset = 0;
  std::uint32_t name_length = 0;
  bool has_org = false;
};

using CountryRangesV4 = RangeList<std::uint32_t, CountryCode>;
using CountryRangesV6 = RangeList<Uint128, CountryCode>;
using AsnRangesV4 = RangeList<std::uint32_t, AsnRef>;
using AsnRangesV6 = RangeList<Uint128, AsnRef>;

struct CountryTable {
  std::string date;
  CountryRangesV4 ipv4_ranges;
  CountryRangesV6 ipv6_ranges;
  std::size_t memory_bytes() const;
};

struct AsnOrg {
  std::uint32_t asn = 0;
  std::string_view name;
};

// Organisation names by AS number, sorted stably by AS number (file order among equals).
class AsnOrgList {
 public:
  std::size_t size() const { return asns_.size(); }
  AsnOrg operator[](std::size_t i) const;
  // The name of the last record carrying `asn` (binary search).
  std::optional<std::string_view> find(std::uint32_t asn) const;
  std::uint32_t name_offset(std::size_t i) const { return i == 0 ? 0 : name_end_[i - 1]; }
  std::string_view text() const { return {text_.data(), text_.size()}; }
  std::size_t memory_bytes() const;

  // Appends a record in file order, the name as lossy UTF-8; sort() orders them by AS number
  // once all are in.
  void push_back(std::uint32_t asn, std::string_view name);
  void reserve(std::size_t count, std::size_t text_bytes);
  void sort();

 private:
  std::vector<std::uint32_t> asns_;
  std::vector<std::uint32_t> name_end_;  // end offsets into text_; a name starts where the one before ends
  LargeVector<char> text_;
  std::string scratch_;  // one name while it is decoded
};

struct AsnTable {
  std::string date;
  AsnRangesV4 ipv4_ranges;
  AsnRangesV6 ipv6_ranges;
  AsnOrgList orgs;
  std::size_t memory_bytes() const;
};

struct IpTables {
  std::optional<CountryTable> country;
  std::optional<AsnTable> asn;
};

// Both give nothing on any failure: wrong magic or version, or bytes ending before a field.
std::optional<CountryTable> parse_country_table(std::span<const std::uint8_t> bytes);
std::optional<AsnTable> parse_asn_table(std::span<const std::uint8_t> bytes);

// A u16 length and that many bytes as text, invalid UTF-8 replaced by U+FFFD; `pos` advances.
// Nothing (and `pos` unchanged) when the bytes run out.
std::optional<std::string> read_u16_string(std::span<const std::uint8_t> bytes, std::size_t& pos);

std::optional<CountryCode> lookup_country(const IpTables& tables, const IpAddr& addr);

struct AsnMatch {
  std::uint32_t asn = 0;
  std::string_view org;  // borrowed from the table
};
// Nothing when the address is in no range or its AS number has no organisation record.
std::optional<AsnMatch> lookup_asn(const IpTables& tables, const IpAddr& addr);

// The copies linked into the program.
std::span<const std::uint8_t> builtin_country_table();
std::span<const std::uint8_t> builtin_asn_table();

// Each table from "lokar/dbip-country.bin" or "lokar/dbip-asn.bin" under `data_dir` when that
// file reads and parses, else from the built-in copy; nothing is reported either way.
IpTables load_ip_tables(const std::filesystem::path& data_dir);

}  // namespace hm
