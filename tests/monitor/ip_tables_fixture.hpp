#pragma once
// Small in-memory IP tables for tests: a few ranges with a country and/or an AS number.
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "core/ip_addr.hpp"
#include "lokar/ip_tables.hpp"

namespace hm::testing {

struct FixtureRange {
  const char* first;
  const char* last;
  std::optional<CountryCode> country;
  std::optional<std::uint32_t> asn;
};

// Ranges of each family must come in address order.
inline std::shared_ptr<const IpTables> fixture_ip_tables(
    std::initializer_list<FixtureRange> ranges, std::initializer_list<std::pair<std::uint32_t, const char*>> orgs) {
  IpTables t;
  t.country.emplace();
  t.asn.emplace();
  for (const auto& [asn, name] : orgs) t.asn->orgs.push_back(asn, name);
  t.asn->orgs.sort();
  auto v6 = [](const IpAddr& a) { return (Uint128{a.v6_high()} << 64) | a.v6_low(); };
  for (const FixtureRange& r : ranges) {
    IpAddr first = *parse_ip(r.first), last = *parse_ip(r.last);
    if (r.country) {
      if (first.is_v4())
        t.country->ipv4_ranges.push_back(first.v4_host_order(), last.v4_host_order(), *r.country);
      else
        t.country->ipv6_ranges.push_back(v6(first), v6(last), *r.country);
    }
    if (r.asn) {
      AsnRef ref{*r.asn};
      if (auto name = t.asn->orgs.find(*r.asn)) {
        ref.has_org = true;
        ref.name_offset = static_cast<std::uint32_t>(name->data() - t.asn->orgs.text().data());
        ref.name_length = static_cast<std::uint32_t>(name->size());
      }
      if (first.is_v4())
        t.asn->ipv4_ranges.push_back(first.v4_host_order(), last.v4_host_order(), ref);
      else
        t.asn->ipv6_ranges.push_back(v6(first), v6(last), ref);
    }
  }
  t.country->ipv4_ranges.finish();
  t.country->ipv6_ranges.finish();
  t.asn->ipv4_ranges.finish();
  t.asn->ipv6_ranges.finish();
  return std::make_shared<const IpTables>(std::move(t));
}

}  // namespace hm::testing
