// Checks on the tables built from the public data and linked into the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <random>
#include <regex>
#include <string>

#include "lokar/ip_tables.hpp"
#include "../support/table_bytes.hpp"
#include "reference_lookup.hpp"

namespace hm {
namespace {

using test::ip;

// The fixture builds both built-in tables once for the whole suite, and every test reads that same
// instance.
class BuiltinTables : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tables_ = new IpTables{builtin_country_table(), builtin_asn_table()};
  }
  static void TearDownTestSuite() { delete tables_; }
  static IpTables* tables_;
};
IpTables* BuiltinTables::tables_ = nullptr;

// Sorted, first <= last, and neighbours disjoint; with `gapless`, also touching and spanning
// [0, max].
template <class List, class Addr>
void expect_well_formed(const List& list, Addr max, bool gapless) {
  // This is an ASSERT rather than an EXPECT so that first(0) and size() - 1 are never reached on
  // an empty list, where size() - 1 would wrap around.
  ASSERT_FALSE(list.empty());
  if (gapless) {
    EXPECT_EQ(list.first(0), Addr{0});
    EXPECT_EQ(list.last(list.size() - 1), max);
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    ASSERT_LE(list.first(i), list.last(i)) << "record " << i;
    if (i == 0) continue;
    // The comparison is strict, so a shared address counts as an overlap: a record ending at 10
    // followed by one starting at 10 fails.
    ASSERT_LT(list.last(i - 1), list.first(i)) << "record " << i << " overlaps the one before";
    if (gapless) {
      ASSERT_EQ(list.last(i - 1) + 1, list.first(i)) << "gap before record " << i;
    }
  }
}

TEST_F(BuiltinTables, BothParseWithTheDataMonth) {
  ASSERT_TRUE(tables_->country);
  ASSERT_TRUE(tables_->asn);
  // The pattern needs a four-digit year beginning with 20, a dash, and a month from 01 to 12.
  const std::regex month(R"(20\d\d-(0[1-9]|1[0-2]))");
  EXPECT_TRUE(std::regex_match(tables_->country->date, month)) << tables_->country->date;
  EXPECT_TRUE(std::regex_match(tables_->asn->date, month)) << tables_->asn->date;
}

TEST_F(BuiltinTables, CountryTableCoversTheWholeSpaceOnce) {
  const CountryTable& c = *tables_->country;
  // The country lists must cover the whole IPv4 space and the whole IPv6 space; ~Uint128{0} is the
  // all-ones 128-bit maximum.
  expect_well_formed(c.ipv4_ranges, std::uint32_t{0xFFFFFFFF}, true);
  expect_well_formed(c.ipv6_ranges, ~Uint128{0}, true);
  EXPECT_GT(c.ipv4_ranges.size(), 100000u);
  EXPECT_GT(c.ipv6_ranges.size(), 100000u);
  for (std::size_t i = 0; i < c.ipv4_ranges.size(); ++i) {
    const CountryCode code = c.ipv4_ranges.value(i);
    // Only the IPv4 codes are checked here: each must be two uppercase ASCII letters.
    ASSERT_TRUE(code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z') << "record " << i;
  }
}

TEST_F(BuiltinTables, AsnTableIsSortedWithOneOrganisationPerNumber) {
  const AsnTable& a = *tables_->asn;
  expect_well_formed(a.ipv4_ranges, std::uint32_t{0xFFFFFFFF}, false);
  expect_well_formed(a.ipv6_ranges, ~Uint128{0}, false);
  ASSERT_GT(a.orgs.size(), 10000u);
  // Because the comparison is strict, AS numbers must rise with no number repeated.
  for (std::size_t i = 1; i < a.orgs.size(); ++i) ASSERT_LT(a.orgs[i - 1].asn, a.orgs[i].asn);
}

// The index made at build time and linked in answers every lookup as a plain search of the
// records does, and as the index a parse of the same bytes makes.
TEST_F(BuiltinTables, AnswersAsThePlainSearchOfTheRecords) {
  // The fixed seed draws the same addresses on every run, so a failure can be reproduced.
  std::mt19937_64 rng(20);
  std::vector<std::uint32_t> v4(200000);
  std::vector<Uint128> v6(200000);
  for (auto& a : v4) a = static_cast<std::uint32_t>(rng());
  // Two 64-bit draws fill the high and low halves of each IPv6 address.
  for (auto& a : v6) a = (static_cast<Uint128>(rng()) << 64) | rng();
  // Half of the IPv6 addresses in global unicast space, where nearly all ranges lie.
  for (std::size_t i = 0; i < v6.size(); i += 2) v6[i] = (v6[i] >> 3) | (Uint128{1} << 125);
  test::expect_reference_answers(*tables_, v4, v6);

  // Parsing the bytes the built-in tables came from builds an index at run time, which is then
  // compared against the index linked in.
  const IpTables parsed{parse_country_table(builtin_country_bytes()), parse_asn_table(builtin_asn_bytes())};
  ASSERT_TRUE(parsed.country && parsed.asn);
  // Byte for byte; a part may be empty (IPv4 lists have no leaves).
  auto same_bytes = [](auto x, auto y) { return std::ranges::equal(std::as_bytes(x), std::as_bytes(y)); };
  // All four index arrays must agree byte for byte, element type and layout included.
  auto same_index = [&](const auto& a, const auto& b) {
    return same_bytes(a.blocks, b.blocks) && same_bytes(a.buckets, b.buckets) && same_bytes(a.leaves, b.leaves) &&
           same_bytes(a.answer_table, b.answer_table);
  };
  EXPECT_TRUE(same_index(tables_->country->ipv4_ranges.index(), parsed.country->ipv4_ranges.index()));
  EXPECT_TRUE(same_index(tables_->country->ipv6_ranges.index(), parsed.country->ipv6_ranges.index()));
  EXPECT_TRUE(same_index(tables_->asn->ipv4_ranges.index(), parsed.asn->ipv4_ranges.index()));
  EXPECT_TRUE(same_index(tables_->asn->ipv6_ranges.index(), parsed.asn->ipv6_ranges.index()));
  // Answer arrays are compared element by element with ==, not as raw bytes.
  EXPECT_TRUE(std::ranges::equal(tables_->asn->ipv4_ranges.answers(), parsed.asn->ipv4_ranges.answers()));
  EXPECT_TRUE(std::ranges::equal(tables_->asn->ipv6_ranges.answers(), parsed.asn->ipv6_ranges.answers()));
  EXPECT_TRUE(tables_->asn->orgs.text() == parsed.asn->orgs.text());
}

TEST_F(BuiltinTables, WellKnownAddresses) {
  struct Case {
    const char* addr;
    const char* code;
  };
  // Private, loopback, shared, multicast, documentation, link-local and broadcast addresses all
  // map to "ZZ". So does the IPv4-mapped form, whose lookup runs over the IPv6 ranges.
  const Case cases[] = {
      {"1.0.0.1", "AU"},         {"8.8.8.8", "US"},
      {"10.1.2.3", "ZZ"},        {"0.0.0.0", "ZZ"},
      {"255.255.255.255", "ZZ"}, {"127.0.0.1", "ZZ"},
      {"192.168.1.1", "ZZ"},     {"100.64.0.1", "ZZ"},
      {"224.0.0.251", "ZZ"},     {"198.51.100.7", "ZZ"},
      {"::ffff:1.0.0.1", "ZZ"},  {"::1", "ZZ"},
      {"fe80::1", "ZZ"},         {"fd00::1", "ZZ"},
      {"ff02::1", "ZZ"},         {"2001:db8::1", "ZZ"},
      {"2001:200::1", "JP"},
  };
  for (const Case& c : cases) {
    auto code = lookup_country(*tables_, ip(c.addr));
    // The country table has no gaps, so every address must come back with some code.
    ASSERT_TRUE(code) << c.addr;
    EXPECT_EQ(std::string(code->begin(), code->end()), c.code) << c.addr;
  }

  auto google = lookup_asn(*tables_, ip("8.8.8.8"));
  ASSERT_TRUE(google);
  EXPECT_EQ(google->asn, 15169u);
  // The organisation name only has to contain "Google"; the full name is not pinned down.
  EXPECT_NE(google->org.find("Google"), std::string_view::npos) << google->org;
  auto cloudflare = lookup_asn(*tables_, ip("1.1.1.1"));
  ASSERT_TRUE(cloudflare);
  EXPECT_EQ(cloudflare->asn, 13335u);
  EXPECT_EQ(lookup_asn(*tables_, ip("2001:4860:4860::8888"))->asn, 15169u);
  // Private space lies in a gap of the ASN lists, so the lookup finds nothing.
  EXPECT_FALSE(lookup_asn(*tables_, ip("10.1.2.3")));
}

}  // namespace
}  // namespace hm
