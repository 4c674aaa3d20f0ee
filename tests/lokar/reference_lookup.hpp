#pragma once
// Lookups as the rule states them, by a plain binary search over a list's records with no
// index, and a check of the tables' lookups against them at every range's edges.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "lokar/ip_tables.hpp"

namespace hm::test {

// The last record whose first address is at or below `addr`, when the address is at or
// below its last address.
template <class List, class Addr>
std::optional<std::size_t> reference_record(const List& list, Addr addr) {
  std::size_t lo = 0, hi = list.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (list.first(mid) <= addr)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0 || addr > list.last(lo - 1)) return std::nullopt;
  return lo - 1;
}

inline IpAddr address_of(std::uint32_t v4) { return IpAddr::v4(v4); }
inline IpAddr address_of(Uint128 v6) {
  std::array<std::uint8_t, 16> bytes;
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(v6 >> (120 - 8 * i));
  return IpAddr::v6(bytes);
}

template <class List, class Addr>
std::optional<CountryCode> reference_country(const List& list, Addr addr) {
  auto i = reference_record(list, addr);
  if (!i) return std::nullopt;
  return list.value(*i);
}

template <class List, class Addr>
std::optional<AsnMatch> reference_asn(const AsnTable& table, const List& list, Addr addr) {
  auto i = reference_record(list, addr);
  if (!i) return std::nullopt;
  const std::uint32_t asn = list.value(*i);
  auto name = table.orgs.find(asn);
  if (!name) return std::nullopt;
  return AsnMatch{asn, *name};
}

inline std::string text(const std::optional<CountryCode>& code) {
  return code ? std::string(code->begin(), code->end()) : "none";
}
inline std::string text(const std::optional<AsnMatch>& match) {
  return match ? "AS" + std::to_string(match->asn) + " " + std::string(match->org) : "none";
}
inline bool same(const std::optional<AsnMatch>& a, const std::optional<AsnMatch>& b) {
  return a.has_value() == b.has_value() && (!a || (a->asn == b->asn && a->org == b->org));
}

// Calls `check(addr)` for the first and last address of every range and the addresses next
// to them, where an index is most likely to go wrong, and for an address drawn inside each
// range, where lookups on real traffic land.
template <class List, class Check>
void for_each_edge(const List& list, Check check) {
  std::uint64_t draw = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (auto addr : {list.first(i), list.last(i)}) {
      check(addr);
      if (addr != 0) check(addr - 1);
      if (addr + 1 != 0) check(addr + 1);
    }
    if (list.first(i) >= list.last(i)) continue;
    // A cheap generator (xorshift) suffices to spread the inner addresses.
    draw ^= draw << 13;
    draw ^= draw >> 7;
    draw ^= draw << 17;
    const Uint128 random = (static_cast<Uint128>(draw) << 64) | (draw * 0x2545F4914F6CDD1Dull);
    const Uint128 span = static_cast<Uint128>(list.last(i) - list.first(i));
    check(static_cast<decltype(list.first(i))>(list.first(i) + (span + 1 == 0 ? random : random % (span + 1))));
  }
}

// Every lookup at the edges of every range of `t` and inside it gives what the plain search gives; also at
// the addresses of `extra_v4` and `extra_v6`. Reports the first difference of each kind.
inline void expect_reference_answers(const IpTables& t, const std::vector<std::uint32_t>& extra_v4,
                                     const std::vector<Uint128>& extra_v6) {
  ASSERT_TRUE(t.country && t.asn);
  const CountryTable& c = *t.country;
  const AsnTable& a = *t.asn;
  bool country_same = true, asn_same = true;
  auto check = [&](auto addr) {
    const IpAddr ip = address_of(addr);
    std::optional<CountryCode> country_expected;
    std::optional<AsnMatch> asn_expected;
    if constexpr (sizeof(addr) == 4) {
      country_expected = reference_country(c.ipv4_ranges, addr);
      asn_expected = reference_asn(a, a.ipv4_ranges, addr);
    } else {
      country_expected = reference_country(c.ipv6_ranges, addr);
      asn_expected = reference_asn(a, a.ipv6_ranges, addr);
    }
    const auto country = lookup_country(t, ip);
    if (country_same && country != country_expected) {
      country_same = false;
      ADD_FAILURE() << "country of " << to_string(ip) << ": " << text(country) << ", not " << text(country_expected);
    }
    const auto asn = lookup_asn(t, ip);
    if (asn_same && !same(asn, asn_expected)) {
      asn_same = false;
      ADD_FAILURE() << "ASN of " << to_string(ip) << ": " << text(asn) << ", not " << text(asn_expected);
    }
  };
  for_each_edge(c.ipv4_ranges, check);
  for_each_edge(c.ipv6_ranges, check);
  for_each_edge(a.ipv4_ranges, check);
  for_each_edge(a.ipv6_ranges, check);
  for (auto addr : extra_v4) check(addr);
  for (auto addr : extra_v6) check(addr);
}

}  // namespace hm::test
