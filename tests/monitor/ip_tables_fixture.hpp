/*
 * Turns a short list of text ranges into a shared IpTables. It writes the country and AS tables in
 * their byte format with TableBytes, then parses them back with parse_country_table and
 * parse_asn_table. A range goes to the country table, the AS table or both, by which optionals it
 * sets. IPv4 ranges are written before IPv6 ones, and the AS table ends with organisation records.
 */
#pragma once
// Small IP tables for tests: a few ranges with a country and/or an AS number.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/ip_addr.hpp"
#include "lokar/ip_tables.hpp"
#include "../support/table_bytes.hpp"

namespace hm::testing {

// first and last are address texts for parse_ip; a range with neither country nor asn lands in no
// table.
struct FixtureRange {
  const char* first;
  const char* last;
  std::optional<CountryCode> country;
  std::optional<std::uint32_t> asn;
};

// Ranges of each family must come in address order.
inline std::shared_ptr<const IpTables> fixture_ip_tables(
    std::initializer_list<FixtureRange> ranges, std::initializer_list<std::pair<std::uint32_t, const char*>> orgs) {
  std::vector<FixtureRange> country_v4, country_v6, asn_v4, asn_v6;
  for (const FixtureRange& r : ranges) {
    // The first address alone decides the family, so both ends of a range must be of one family;
    // the parse must succeed.
    const bool v4 = parse_ip(r.first)->is_v4();
    if (r.country) (v4 ? country_v4 : country_v6).push_back(r);
    if (r.asn) (v4 ? asn_v4 : asn_v6).push_back(r);
  }
  auto count = [](const std::vector<FixtureRange>& list) { return static_cast<std::uint32_t>(list.size()); };

  test::TableBytes country;
  country.header("LKXB", "", count(country_v4), count(country_v6));
  for (const auto* list : {&country_v4, &country_v6})
    for (const FixtureRange& r : *list) country.range(r.first, r.last).raw({r.country->data(), 2});

  test::TableBytes asn;
  asn.header("LKXA", "", count(asn_v4), count(asn_v6));
  for (const auto* list : {&asn_v4, &asn_v6})
    for (const FixtureRange& r : *list) asn.range(r.first, r.last).u32(*r.asn);
  // The organisation records come after the AS ranges: a count, then number and name pairs. An AS
  // number in a range needs no record here.
  asn.u32(static_cast<std::uint32_t>(orgs.size()));
  for (const auto& [number, name] : orgs) asn.u32(number).text(name);

  return std::make_shared<const IpTables>(IpTables{parse_country_table(country.span()), parse_asn_table(asn.span())});
}

}  // namespace hm::testing
