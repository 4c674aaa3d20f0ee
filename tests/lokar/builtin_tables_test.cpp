// Checks on the tables built from the public data and linked into the program.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "lokar/ip_tables.hpp"
#include "table_bytes.hpp"

namespace hm {
namespace {

using test::ip;

class BuiltinTables : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tables_ = new IpTables{parse_country_table(builtin_country_table()), parse_asn_table(builtin_asn_table())};
  }
  static void TearDownTestSuite() { delete tables_; }
  static IpTables* tables_;
};
IpTables* BuiltinTables::tables_ = nullptr;

// Sorted, first <= last, and neighbours disjoint; with `gapless`, also touching and spanning
// [0, max].
template <class List, class Addr>
void expect_well_formed(const List& list, Addr max, bool gapless) {
  ASSERT_FALSE(list.empty());
  if (gapless) {
    EXPECT_EQ(list.first(0), Addr{0});
    EXPECT_EQ(list.last(list.size() - 1), max);
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    ASSERT_LE(list.first(i), list.last(i)) << "record " << i;
    if (i == 0) continue;
    ASSERT_LT(list.last(i - 1), list.first(i)) << "record " << i << " overlaps the one before";
    if (gapless) {
      ASSERT_EQ(list.last(i - 1) + 1, list.first(i)) << "gap before record " << i;
    }
  }
}

TEST_F(BuiltinTables, BothParseWithTheDataMonth) {
  ASSERT_TRUE(tables_->country);
  ASSERT_TRUE(tables_->asn);
  const std::regex month(R"(20\d\d-(0[1-9]|1[0-2]))");
  EXPECT_TRUE(std::regex_match(tables_->country->date, month)) << tables_->country->date;
  EXPECT_TRUE(std::regex_match(tables_->asn->date, month)) << tables_->asn->date;
}

TEST_F(BuiltinTables, CountryTableCoversTheWholeSpaceOnce) {
  const CountryTable& c = *tables_->country;
  expect_well_formed(c.ipv4_ranges, std::uint32_t{0xFFFFFFFF}, true);
  expect_well_formed(c.ipv6_ranges, ~Uint128{0}, true);
  EXPECT_GT(c.ipv4_ranges.size(), 100000u);
  EXPECT_GT(c.ipv6_ranges.size(), 100000u);
  for (std::size_t i = 0; i < c.ipv4_ranges.size(); ++i) {
    const CountryCode code = c.ipv4_ranges.value(i);
    ASSERT_TRUE(code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z') << "record " << i;
  }
}

TEST_F(BuiltinTables, AsnTableIsSortedWithOneOrganisationPerNumber) {
  const AsnTable& a = *tables_->asn;
  expect_well_formed(a.ipv4_ranges, std::uint32_t{0xFFFFFFFF}, false);
  expect_well_formed(a.ipv6_ranges, ~Uint128{0}, false);
  ASSERT_GT(a.orgs.size(), 10000u);
  for (std::size_t i = 1; i < a.orgs.size(); ++i) ASSERT_LT(a.orgs[i - 1].asn, a.orgs[i].asn);
}

TEST_F(BuiltinTables, WellKnownAddresses) {
  struct Case {
    const char* addr;
    const char* code;
  };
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
    ASSERT_TRUE(code) << c.addr;
    EXPECT_EQ(std::string(code->begin(), code->end()), c.code) << c.addr;
  }

  auto google = lookup_asn(*tables_, ip("8.8.8.8"));
  ASSERT_TRUE(google);
  EXPECT_EQ(google->asn, 15169u);
  EXPECT_NE(google->org.find("Google"), std::string_view::npos) << google->org;
  auto cloudflare = lookup_asn(*tables_, ip("1.1.1.1"));
  ASSERT_TRUE(cloudflare);
  EXPECT_EQ(cloudflare->asn, 13335u);
  EXPECT_EQ(lookup_asn(*tables_, ip("2001:4860:4860::8888"))->asn, 15169u);
  EXPECT_FALSE(lookup_asn(*tables_, ip("10.1.2.3")));
}

}  // namespace
}  // namespace hm
