#pragma once
// The country table ("LKXB") and the ASN table ("LKXA"): parsed once at start, read-only after,
// looked up on every new connection and drop event.
//
// Records are kept column by column (first addresses, last addresses, values in separate
// arrays) with an index by the top 16 address bits, so a lookup touches a few cache lines of
// one small array instead of walking whole records.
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

namespace hm {

using Uint128 = unsigned __int128;
using CountryCode = std::array<char, 2>;

// Sorted, disjoint, inclusive ranges with one value each. `Addr` is std::uint32_t (IPv4) or
// Uint128 (IPv6), both in host order (first octet most significant).
template <class Addr, class Value>
class RangeList {
 public:
  std::size_t size() const { return last_.size(); }
  bool empty() const { return last_.empty(); }
  Addr first(std::size_t i) const;
  Addr last(std::size_t i) const { return last_[i]; }
  const Value& value(std::size_t i) const { return values_[i]; }

  // Appends a record; records must come sorted by first address. Call finish() after the last.
  void push_back(Addr first, Addr last, const Value& value);
  void reserve(std::size_t n);
  void finish();

  // Index of the range holding `addr`, if any: only the last range starting at or below the
  // address is a candidate.
  std::optional<std::size_t> find(Addr addr) const;

  // Bytes held by the arrays, for reporting.
  std::size_t memory_bytes() const;

 private:
  static constexpr bool kWide = sizeof(Addr) > 4;
  // Search keys: the first addresses (IPv4), or their high and low 64 bits (IPv6).
  std::vector<std::conditional_t<kWide, std::uint64_t, std::uint32_t>> first_key_;
  std::vector<std::uint64_t> first_low_;
  std::vector<Addr> last_;
  std::vector<Value> values_;
  // bucket_[p] = number of records whose first address has top 16 bits below p (65537 entries).
  std::vector<std::uint32_t> bucket_;
};

using CountryRangesV4 = RangeList<std::uint32_t, CountryCode>;
using CountryRangesV6 = RangeList<Uint128, CountryCode>;
using AsnRangesV4 = RangeList<std::uint32_t, std::uint32_t>;
using AsnRangesV6 = RangeList<Uint128, std::uint32_t>;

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
  // The name of the last record carrying `asn`.
  std::optional<std::string_view> find(std::uint32_t asn) const;
  std::size_t memory_bytes() const;

  // Appends a record in file order; sort() orders them by AS number once all are in.
  void push_back(std::uint32_t asn, std::string_view name);
  void sort();

 private:
  std::vector<std::uint32_t> asns_;
  std::vector<std::uint32_t> name_end_;  // end offsets into text_; a name starts where the one before ends
  std::string text_;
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
