// Typed AS numbers and the range counts of blocked ones.
#include <gtest/gtest.h>

#include "../monitor/ip_tables_fixture.hpp"
#include "app/asn_rules.hpp"
#include "lokar/range_set.hpp"

namespace hm {
namespace {

// Surrounding whitespace is ignored and a single leading '+' is allowed. Only decimal digits are
// accepted, with leading zeros fine, up to 4294967295. Signs other than one plus, prefixes, inner
// blanks and 2^32 all give nullopt.
TEST(ParseAsNumber, AcceptsAnOptionalPlusAndDigitsWithin32Bits) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"100", 100},          {"+100", 100},        {"  13335\t", 13335},   {"0", 0},
      {"007", 7},            {"4294967295", 4294967295u},                  {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},      {"", std::nullopt},     {"   ", std::nullopt},
      {"+", std::nullopt},   {"-", std::nullopt},  {"-5", std::nullopt},   {"-0", std::nullopt},
      {"++5", std::nullopt}, {"AS13335", std::nullopt},                    {"1 2", std::nullopt},
      {"12a", std::nullopt}, {"0x10", std::nullopt},
  };
  // The text is printed in quotes so failing cases made of blanks stay visible.
  for (const Case& c : cases) EXPECT_EQ(parse_as_number(c.text), c.expected) << '"' << c.text << '"';
}

// 13335 owns two IPv4 ranges and one IPv6 range, 64500 one IPv4 range, and 700 one IPv6 range. AS
// 9 appears in no range.
std::shared_ptr<const IpTables> tables() {
  return testing::fixture_ip_tables({{"1.0.0.0", "1.0.0.255", std::nullopt, 13335},
                                     {"1.0.1.0", "1.0.1.255", std::nullopt, 64500},
                                     {"1.0.2.0", "1.0.2.255", std::nullopt, 13335},
                                     {"2001:db8::", "2001:db8::ffff", std::nullopt, 13335},
                                     {"2001:db9::", "2001:db9::ffff", std::nullopt, 700}},
                                    {{13335, "Cloudflare, Inc."}, {64500, "Example"}});
}

TEST(AsnPrefixCounts, OnePassGivesWhatTheRangeListsHoldPerNumber) {
  const auto t = tables();
  const std::vector<std::uint32_t> asns = {64500, 13335, 700, 9};
  // One call returns a count per requested number, in the order asked. Each count equals the IPv4
  // plus IPv6 ranges asn_ranges gives for it.
  const std::vector<std::size_t> counts = count_asn_ranges(*t->asn, asns);
  ASSERT_EQ(counts.size(), asns.size());
  for (std::size_t i = 0; i < asns.size(); ++i) {
    const IpRangeSet ranges = asn_ranges(*t->asn, asns[i]);
    EXPECT_EQ(counts[i], ranges.ipv4.size() + ranges.ipv6.size()) << asns[i];
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 3, 1, 0}));
}

TEST(AsnPrefixCounts, FollowTheListAndTheTables) {
  AsnPrefixCounts cache;
  const auto t = tables();
  // The cache must answer for the list and the tables it is given now. A new tables object changes
  // the answers: 13335 drops to 1 and 64500 to 0.
  EXPECT_EQ(cache.counts(t, {13335}), std::vector<std::size_t>{3});
  EXPECT_EQ(cache.counts(t, {13335, 64500}), (std::vector<std::size_t>{3, 1}));
  const auto other = testing::fixture_ip_tables({{"1.0.0.0", "1.0.0.255", std::nullopt, 13335}}, {});
  EXPECT_EQ(cache.counts(other, {13335, 64500}), (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(cache.counts(std::make_shared<const IpTables>(), {13335, 64500}), (std::vector<std::size_t>{0, 0}));
  // Null tables with an empty list give an empty result rather than a failure.
  EXPECT_EQ(cache.counts(nullptr, {}), std::vector<std::size_t>{});
}

}  // namespace
}  // namespace hm
