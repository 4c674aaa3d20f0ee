/*
 * Checks the IP range helpers: merging ranges into a sorted list with no overlaps, removing the
 * never-block ranges, collecting a country's or an ASN's ranges from parsed tables, and
 * classifying single addresses as non-global. Results are compared as rendered address text so
 * that a failure prints readable ranges. Small integers stand in for addresses where only the
 * arithmetic matters. Edge cases sit at the ends of each address space, where computing last + 1
 * would wrap.
 */
#include "lokar/range_set.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../support/table_bytes.hpp"

namespace hm {
namespace {

using test::ip;
using test::TableBytes;
using test::v4_value;
using test::v6_value;

// Both ends are inclusive: {10,10} is a one-address range, and {1,4} touches {5,9}.
Ipv4Range r4(std::string_view first, std::string_view last) { return {v4_value(first), v4_value(last)}; }
Ipv6Range r6(std::string_view first, std::string_view last) { return {v6_value(first), v6_value(last)}; }

std::string text(const std::vector<Ipv4Range>& ranges) {
  std::string out;
  for (const auto& r : ranges) out += to_string(IpAddr::v4(r.first)) + "-" + to_string(IpAddr::v4(r.last)) + " ";
  return out;
}

std::string text(const std::vector<Ipv6Range>& ranges) {
  auto addr = [](Uint128 v) {
    std::array<std::uint8_t, 16> bytes;
    // Writes the value most significant byte first: byte 0 takes bits 120 to 127 and byte 15 bits
    // 0 to 7, so the value 1 renders as ::1.
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * (15 - i)));
    return to_string(IpAddr::v6(bytes));
  };
  std::string out;
  for (const auto& r : ranges) out += addr(r.first) + "-" + addr(r.last) + " ";
  return out;
}

TEST(RangeSetMerge, Cases) {
  struct Case {
    std::vector<Ipv4Range> input;
    std::vector<Ipv4Range> expected;
  };
  // The inputs arrive unsorted. {1,4}, {5,9} and {10,10} touch end to start, so they become
  // {1,10}. {8,3} has its first address above its last and is dropped. The 0xFFFFFF00 case ends at
  // 0xFFFFFFFF next to {0,0}, so a range at the top must not wrap round and join the bottom one.
  const Case cases[] = {
      {{}, {}},
      {{{5, 9}, {1, 4}, {20, 30}, {10, 10}, {8, 3}}, {{1, 10}, {20, 30}}},
      {{r4("10.0.0.0", "10.0.0.255"), r4("10.0.1.0", "10.0.1.255")}, {r4("10.0.0.0", "10.0.1.255")}},
      {{{1, 5}, {7, 9}}, {{1, 5}, {7, 9}}},  // a one-address hole stays
      {{{1, 100}, {3, 4}, {50, 200}}, {{1, 200}}},
      {{{0xFFFFFF00, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}, {0, 0}}, {{0, 0}, {0xFFFFFF00, 0xFFFFFFFF}}},
      {{{8, 3}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(text(merge_ranges_v4(c.input)), text(c.expected)) << text(c.input);
}

TEST(RangeSetMerge, SaturatesAtTheTopOfIpv6) {
  // The top two ranges overlap at max, where an adjacency test by last + 1 would wrap to 0, yet
  // they must still give one range; {0,5} and {6,6} join to {0,6}.
  const Uint128 max = ~Uint128{0};
  auto merged = merge_ranges_v6({{max - 10, max}, {max, max}, {0, 5}, {6, 6}});
  EXPECT_EQ(merged, (std::vector<Ipv6Range>{{0, 6}, {max - 10, max}}));
}

TEST(RangeSetSubtract, AllOfIpv4) {
  auto left = subtract_never_block_v4(std::vector{r4("0.0.0.0", "255.255.255.255")}, NEVER_BLOCK_V4);
  const std::vector<Ipv4Range> expected = {
      r4("1.0.0.0", "9.255.255.255"),       r4("11.0.0.0", "100.63.255.255"),
      r4("100.128.0.0", "126.255.255.255"), r4("128.0.0.0", "169.253.255.255"),
      r4("169.255.0.0", "172.15.255.255"),  r4("172.32.0.0", "191.255.255.255"),
      r4("192.0.1.0", "192.0.1.255"),       r4("192.0.3.0", "192.167.255.255"),
      r4("192.169.0.0", "198.17.255.255"),  r4("198.20.0.0", "198.51.99.255"),
      r4("198.51.101.0", "203.0.112.255"),  r4("203.0.114.0", "223.255.255.255"),
  };
  EXPECT_EQ(text(left), text(expected));
}

TEST(RangeSetSubtract, Ipv4Cases) {
  struct Case {
    std::vector<Ipv4Range> input;
    std::vector<Ipv4Range> expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{r4("10.1.0.0", "10.1.255.255")}, {}},
      {{r4("10.200.0.0", "11.0.0.255")}, {r4("11.0.0.0", "11.0.0.255")}},
      {{r4("9.0.0.0", "11.0.0.0")}, {r4("9.0.0.0", "9.255.255.255"), r4("11.0.0.0", "11.0.0.0")}},
      {{r4("8.8.8.0", "8.8.8.255")}, {r4("8.8.8.0", "8.8.8.255")}},
      {{r4("8.8.8.9", "8.8.8.0")}, {}},  // inverted
      // Pieces of several inputs are merged into one normalised list.
      {{r4("12.0.0.0", "12.0.0.255"), r4("11.0.0.0", "11.255.255.255"), r4("9.0.0.0", "10.0.0.5")},
       {r4("9.0.0.0", "9.255.255.255"), r4("11.0.0.0", "12.0.0.255")}},
  };
  for (const Case& c : cases) EXPECT_EQ(text(subtract_never_block_v4(c.input, NEVER_BLOCK_V4)), text(c.expected));
}

TEST(RangeSetSubtract, AllOfIpv6) {
  const auto never = never_block_v6();
  // Subtracting from the whole IPv6 space leaves exactly the four gaps between never_block_v6's
  // ranges.
  auto left = subtract_never_block_v6(std::vector<Ipv6Range>{{0, ~Uint128{0}}}, never);
  const std::vector<Ipv6Range> expected = {
      r6("::2", "::fffe:ffff:ffff"),
      r6("::1:0:0:0", "fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
      r6("fe00::", "fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
      r6("fec0::", "feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
  };
  EXPECT_EQ(text(left), text(expected));
}

TEST(RangeSet, NeverBlockV6) {
  const std::vector<Ipv6Range> expected = {
      r6("::", "::"),
      r6("::1", "::1"),
      r6("::ffff:0:0", "::ffff:ffff:ffff"),
      r6("fc00::", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
      r6("fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
      r6("ff00::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
  };
  EXPECT_EQ(never_block_v6(), expected);
}

TEST(RangeSet, CountryAndAsnRanges) {
  TableBytes c;
  // The 4 and 2 given here match the four IPv4 records (first, last, two-byte code) and the two
  // IPv6 records written next.
  c.header("LKXB", "", 4, 2);
  c.u32(1).u32(5).raw("US").u32(6).u32(9).raw("DE").u32(10).u32(19).raw("US").u32(20).u32(20).raw("us");
  c.u128(0).u128(100).raw("US").u128(101).u128(~Uint128{0}).raw("DE");
  auto country = parse_country_table(c.span());
  ASSERT_TRUE(country);

  auto us = country_ranges(*country, "US");
  // The two US ranges come back separately, because {1,5} and {10,19} do not touch; the DE record
  // between them is skipped.
  EXPECT_EQ(us.ipv4, (std::vector<Ipv4Range>{{1, 5}, {10, 19}}));
  EXPECT_EQ(us.ipv6, (std::vector<Ipv6Range>{{0, 100}}));
  // Codes match byte for byte: lower case finds only the lower-case record.
  EXPECT_EQ(country_ranges(*country, "us").ipv4, (std::vector<Ipv4Range>{{20, 20}}));
  // Codes of the wrong length never match, and "de" finds nothing because only "DE" is stored.
  for (auto code : {"USA", "U", "", "de"}) {
    auto none = country_ranges(*country, code);
    EXPECT_TRUE(none.ipv4.empty()) << code;
    EXPECT_TRUE(none.ipv6.empty()) << code;
  }

  TableBytes a;
  a.header("LKXA", "", 3, 1);
  // AS 64500 owns {1,5} and {9,9}, which stay apart because addresses 6 to 8 lie between them, and
  // {7,8} belongs to 64501.
  a.u32(1).u32(5).u32(64500).u32(7).u32(8).u32(64501).u32(9).u32(9).u32(64500);
  a.u128(1).u128(2).u32(64500);
  a.u32(0);
  auto asn = parse_asn_table(a.span());
  ASSERT_TRUE(asn);
  auto set = asn_ranges(*asn, 64500);
  EXPECT_EQ(set.ipv4, (std::vector<Ipv4Range>{{1, 5}, {9, 9}}));
  EXPECT_EQ(set.ipv6, (std::vector<Ipv6Range>{{1, 2}}));
  // An ASN with no records gives empty lists, not a failure.
  EXPECT_TRUE(asn_ranges(*asn, 1).ipv4.empty());
}

TEST(RangeSet, IsNonGlobalIp) {
  struct Case {
    const char* addr;
    bool non_global;
  };
  const Case cases[] = {
      {"0.0.0.0", true},          {"0.1.2.3", false},         {"127.0.0.1", true},
      {"10.9.8.7", true},         {"172.16.0.1", true},       {"172.31.255.255", true},
      {"172.32.0.1", false},      {"192.168.0.1", true},      {"224.0.0.1", true},
      {"239.255.255.255", true},  {"240.0.0.1", false},       {"255.255.255.255", true},
      {"169.254.1.1", true},      {"100.64.0.1", true},       {"100.128.0.1", false},
      {"192.0.2.1", true},        {"192.0.0.8", false},       {"198.51.100.1", true},
      {"198.18.0.1", true},       {"198.19.255.255", true},   {"198.20.0.1", false},
      {"203.0.113.5", true},      {"8.8.8.8", false},         {"::", true},
      {"::1", true},              {"::2", false},             {"fe80::1", true},
      {"febf::1", true},          {"fec0::1", false},         {"ff02::1", true},
      {"fc00::1", true},          {"fdff::1", true},          {"fe00::1", false},
      {"2001:db8::1", false},     {"::ffff:10.0.0.1", true},  {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},  {"2a00:1450::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_non_global_ip(ip(c.addr)), c.non_global) << c.addr;
}

}  // namespace
}  // namespace hm
