#include "lokar/ip_tables.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../support/table_bytes.hpp"
#include "drawn_tables.hpp"
#include "reference_lookup.hpp"

namespace hm {
namespace {

using test::ip;
using test::TableBytes;
using test::v4_value;
using test::v6_value;

void country_v4(TableBytes& t, std::string_view first, std::string_view last, std::string_view code) {
  t.u32(v4_value(first)).u32(v4_value(last)).raw(code);
}
void country_v6(TableBytes& t, std::string_view first, std::string_view last, std::string_view code) {
  t.u128(v6_value(first)).u128(v6_value(last)).raw(code);
}

// A dozen ranges with gaps, single-address ranges, both ends of the space, and two ranges
// sharing their high 64 bits.
TableBytes sample_country() {
  TableBytes t;
  t.header("LKXB", "2000-01", 6, 5);
  country_v4(t, "0.0.0.0", "0.255.255.255", "ZZ");
  country_v4(t, "1.0.0.0", "1.0.0.255", "AU");
  country_v4(t, "1.0.1.0", "1.0.3.255", "CN");
  country_v4(t, "8.8.8.0", "8.8.8.255", "US");
  country_v4(t, "200.0.0.7", "200.0.0.7", "BR");
  country_v4(t, "255.255.255.0", "255.255.255.255", "ZZ");
  country_v6(t, "::", "1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ZZ");
  country_v6(t, "2001:200::", "2001:200:ffff:ffff:ffff:ffff:ffff:ffff", "JP");
  country_v6(t, "2a01::1", "2a01::ff", "DE");
  country_v6(t, "2a01::100", "2a01::1ff", "FR");
  country_v6(t, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "XX");
  return t;
}

void asn_v4(TableBytes& t, std::string_view first, std::string_view last, std::uint32_t asn) {
  t.u32(v4_value(first)).u32(v4_value(last)).u32(asn);
}
void asn_v6(TableBytes& t, std::string_view first, std::string_view last, std::uint32_t asn) {
  t.u128(v6_value(first)).u128(v6_value(last)).u32(asn);
}

TableBytes sample_asn() {
  TableBytes t;
  t.header("LKXA", "2000-02", 4, 2);
  asn_v4(t, "1.0.0.0", "1.0.0.255", 13335);
  asn_v4(t, "1.0.4.0", "1.0.7.255", 38803);
  asn_v4(t, "8.8.8.0", "8.8.8.255", 15169);
  asn_v4(t, "9.0.0.0", "9.0.0.255", 64512);  // no organisation record
  asn_v6(t, "2001:4860::", "2001:4860:ffff:ffff:ffff:ffff:ffff:ffff", 15169);
  asn_v6(t, "2a00:1450::", "2a00:1450:ffff:ffff:ffff:ffff:ffff:ffff", 15169);
  // Out of order, with a duplicate whose later record must win.
  t.u32(4);
  t.u32(38803).text("Gtelecom");
  t.u32(13335).text("Cloudflare (old name)");
  t.u32(15169).text("Google LLC");
  t.u32(13335).text("Cloudflare, Inc.");
  return t;
}

IpTables tables_from(const TableBytes& country, const TableBytes& asn) {
  return {parse_country_table(country.span()), parse_asn_table(asn.span())};
}

std::optional<std::string> country_of(const IpTables& t, std::string_view addr) {
  auto code = lookup_country(t, ip(addr));
  if (!code) return std::nullopt;
  return std::string(code->begin(), code->end());
}

TEST(IpTablesParse, ReadsHeaderAndRecordsInFileOrder) {
  auto country = parse_country_table(sample_country().span());
  ASSERT_TRUE(country);
  EXPECT_EQ(country->date, "2000-01");
  ASSERT_EQ(country->ipv4_ranges.size(), 6u);
  ASSERT_EQ(country->ipv6_ranges.size(), 5u);
  EXPECT_EQ(country->ipv4_ranges.first(4), v4_value("200.0.0.7"));
  EXPECT_EQ(country->ipv4_ranges.last(2), v4_value("1.0.3.255"));
  EXPECT_EQ(country->ipv6_ranges.first(2), v6_value("2a01::1"));
  EXPECT_EQ(country->ipv6_ranges.last(4), ~Uint128{0});
  EXPECT_EQ(country->ipv6_ranges.value(3), (CountryCode{'F', 'R'}));

  auto asn = parse_asn_table(sample_asn().span());
  ASSERT_TRUE(asn);
  EXPECT_EQ(asn->date, "2000-02");
  EXPECT_EQ(asn->ipv4_ranges.size(), 4u);
  EXPECT_EQ(asn->ipv6_ranges.size(), 2u);
  ASSERT_EQ(asn->orgs.size(), 4u);
  // Sorted by AS number, equal numbers in file order.
  EXPECT_EQ(asn->orgs[0].asn, 13335u);
  EXPECT_EQ(asn->orgs[0].name, "Cloudflare (old name)");
  EXPECT_EQ(asn->orgs[1].name, "Cloudflare, Inc.");
  EXPECT_EQ(asn->orgs[2].asn, 15169u);
  EXPECT_EQ(asn->orgs[3].asn, 38803u);
  EXPECT_EQ(asn->orgs.find(13335), "Cloudflare, Inc.");
  EXPECT_EQ(asn->orgs.find(38803), "Gtelecom");
  EXPECT_EQ(asn->orgs.find(15168), std::nullopt);
  EXPECT_EQ(asn->orgs.find(99999), std::nullopt);
}

TEST(IpTablesParse, RejectsEveryTruncation) {
  for (const TableBytes& whole : {sample_country(), sample_asn()}) {
    const bool is_country = whole.bytes[3] == 'B';
    for (std::size_t n = 0; n < whole.bytes.size(); ++n) {
      auto cut = whole.span().first(n);
      if (is_country)
        EXPECT_FALSE(parse_country_table(cut)) << "cut at " << n;
      else
        EXPECT_FALSE(parse_asn_table(cut)) << "cut at " << n;
    }
  }
}

TEST(IpTablesParse, IgnoresBytesAfterTheLastRecord) {
  TableBytes country = sample_country();
  country.raw("trailing junk");
  auto c = parse_country_table(country.span());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ipv6_ranges.size(), 5u);

  TableBytes asn = sample_asn();
  asn.u32(99).text("not an organisation record count");
  auto a = parse_asn_table(asn.span());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->orgs.size(), 4u);
}

TEST(IpTablesParse, RejectsWrongMagicOrVersion) {
  TableBytes version2;
  version2.raw("LKXB").u16(2).text("2000-01").u32(0).u32(0);
  EXPECT_FALSE(parse_country_table(version2.span()));

  TableBytes other_magic;
  other_magic.header("LKXA", "2000-01", 0, 0).u32(0);
  EXPECT_FALSE(parse_country_table(other_magic.span()));
  EXPECT_TRUE(parse_asn_table(other_magic.span()));

  TableBytes country;
  country.header("LKXB", "2000-01", 0, 0).u32(0);
  EXPECT_FALSE(parse_asn_table(country.span()));
}

TEST(IpTablesParse, RejectsCountsBeyondTheData) {
  // Counts near 2^32 must fail on the length check, not on a giant reservation.
  TableBytes v4;
  v4.header("LKXB", "", 0xFFFFFFFF, 0).raw(std::string(100, '\0'));
  EXPECT_FALSE(parse_country_table(v4.span()));

  TableBytes v6;
  v6.header("LKXA", "", 0, 0xFFFFFFFF).raw(std::string(100, '\0'));
  EXPECT_FALSE(parse_asn_table(v6.span()));

  TableBytes orgs;
  orgs.header("LKXA", "", 0, 0).u32(0xFFFFFFFF).u32(1).text("one");
  EXPECT_FALSE(parse_asn_table(orgs.span()));

  // One record more than present.
  TableBytes short_by_one;
  short_by_one.header("LKXB", "", 2, 0);
  country_v4(short_by_one, "1.0.0.0", "1.0.0.255", "AU");
  EXPECT_FALSE(parse_country_table(short_by_one.span()));
}

TEST(IpTablesParse, KeepsInvalidUtf8AsReplacementCharacter) {
  TableBytes country;
  country.header("LKXB", "2026-\xFF\x31", 0, 0);
  auto c = parse_country_table(country.span());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->date, "2026-\xEF\xBF\xBD\x31");

  TableBytes asn;
  asn.header("LKXA", "", 0, 0).u32(1).u32(7).text("Caf\xC3");
  auto a = parse_asn_table(asn.span());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->orgs[0].name, "Caf\xEF\xBF\xBD");
}

// Replacing each invalid byte by U+FFFD (three bytes) can make a name longer than its u16
// length field: the whole name comes back, never cut mid-character.
TEST(IpTablesParse, KeepsNamesThatDecodingMakesLongerThan65535Bytes) {
  const std::string invalid(30000, '\xFF');
  std::string decoded;
  for (std::size_t i = 0; i < invalid.size(); ++i) decoded += "\xEF\xBF\xBD";
  TableBytes asn;
  asn.header("LKXA", "", 1, 0);
  asn_v4(asn, "8.8.8.0", "8.8.8.255", 15169);
  asn.u32(1).u32(15169).text(invalid);
  IpTables t;
  t.asn = parse_asn_table(asn.span());
  ASSERT_TRUE(t.asn);
  // Compared whole without printing 90,000 bytes on failure.
  EXPECT_EQ(t.asn->orgs[0].name.size(), decoded.size());
  EXPECT_TRUE(t.asn->orgs[0].name == decoded);
  auto match = lookup_asn(t, ip("8.8.8.8"));
  ASSERT_TRUE(match);
  EXPECT_EQ(match->org.size(), decoded.size());
  EXPECT_TRUE(match->org == decoded);
}

TEST(IpTablesParse, EmptyListsParseAndMatchNothing) {
  TableBytes country, asn;
  country.header("LKXB", "", 0, 0);
  asn.header("LKXA", "", 0, 0).u32(0);
  IpTables t = tables_from(country, asn);
  ASSERT_TRUE(t.country);
  ASSERT_TRUE(t.asn);
  for (auto addr : {"0.0.0.0", "8.8.8.8", "255.255.255.255", "::", "2001:db8::1", "ffff::1"}) {
    EXPECT_FALSE(lookup_country(t, ip(addr))) << addr;
    EXPECT_FALSE(lookup_asn(t, ip(addr))) << addr;
  }
}

TEST(IpTablesParse, ReadU16String) {
  TableBytes b;
  b.raw("x").text("abc").u16(5).raw("ab");
  std::size_t pos = 1;
  EXPECT_EQ(read_u16_string(b.span(), pos), "abc");
  EXPECT_EQ(pos, 6u);
  // The second string claims 5 bytes but only 2 follow.
  EXPECT_EQ(read_u16_string(b.span(), pos), std::nullopt);
  EXPECT_EQ(pos, 6u);
  pos = b.bytes.size() + 3;
  EXPECT_EQ(read_u16_string(b.span(), pos), std::nullopt);
}

TEST(IpTablesLookup, Country) {
  IpTables t = tables_from(sample_country(), sample_asn());
  struct Case {
    const char* addr;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"0.0.0.0", "ZZ"},
      {"1.0.0.0", "AU"},
      {"1.0.0.255", "AU"},
      {"1.0.1.0", "CN"},
      {"1.0.3.255", "CN"},
      {"1.0.4.0", std::nullopt},  // gap after CN
      {"8.8.7.255", std::nullopt},  // gap before US
      {"8.8.8.8", "US"},
      {"200.0.0.6", std::nullopt},
      {"200.0.0.7", "BR"},
      {"200.0.0.8", std::nullopt},
      {"255.255.255.255", "ZZ"},
      // An IPv4-mapped address is searched among the IPv6 ranges.
      {"::ffff:1.0.0.1", "ZZ"},
      {"::", "ZZ"},
      {"2000::", std::nullopt},
      {"2001:200:1::1", "JP"},
      {"2a01::", std::nullopt},
      {"2a01::1", "DE"},
      {"2a01::ff", "DE"},
      {"2a01::100", "FR"},
      {"2a01::180", "FR"},
      {"2a01::200", std::nullopt},
      {"2a01:0:0:1::", std::nullopt},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:feff", std::nullopt},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "XX"},
  };
  for (const Case& c : cases) EXPECT_EQ(country_of(t, c.addr), c.code) << c.addr;
}

TEST(IpTablesLookup, Asn) {
  IpTables t = tables_from(sample_country(), sample_asn());
  auto google = lookup_asn(t, ip("8.8.8.8"));
  ASSERT_TRUE(google);
  EXPECT_EQ(google->asn, 15169u);
  EXPECT_EQ(google->org, "Google LLC");
  EXPECT_EQ(lookup_asn(t, ip("2a00:1450:4001::1"))->asn, 15169u);

  // The later of two records with one AS number wins.
  EXPECT_EQ(lookup_asn(t, ip("1.0.0.1"))->org, "Cloudflare, Inc.");
  EXPECT_EQ(lookup_asn(t, ip("1.0.7.255"))->org, "Gtelecom");
  // A gap gives nothing even with a range starting just above.
  EXPECT_FALSE(lookup_asn(t, ip("1.0.3.255")));
  // An AS number without an organisation record gives nothing at all.
  EXPECT_FALSE(lookup_asn(t, ip("9.0.0.1")));
  EXPECT_FALSE(lookup_asn(t, ip("::ffff:8.8.8.8")));
}

// Ranges spanning whole blocks of the lookup index (/16 networks), ranges ending inside a block,
// and blocks lying wholly in a gap.
TEST(IpTablesLookup, RangesAcrossWholeBlocks) {
  TableBytes country;
  country.header("LKXB", "", 5, 2);
  country_v4(country, "0.0.0.0", "9.255.255.255", "AA");
  country_v4(country, "10.0.0.0", "10.0.127.255", "BB");
  country_v4(country, "11.0.0.0", "11.0.255.255", "CC");
  country_v4(country, "12.0.0.0", "12.1.127.255", "DD");
  country_v4(country, "12.3.0.0", "12.3.0.0", "EE");
  country_v6(country, "::", "7fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "AA");
  country_v6(country, "e000::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "BB");
  TableBytes asn;
  asn.header("LKXA", "", 2, 1);
  asn_v4(asn, "9.0.0.0", "9.1.255.255", 64500);
  asn_v4(asn, "9.2.0.0", "9.2.255.255", 64501);  // no organisation record
  asn_v6(asn, "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 64500);
  asn.u32(1).u32(64500).text("Whole Blocks Ltd");
  IpTables t = tables_from(country, asn);

  struct Case {
    const char* addr;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"5.6.7.8", "AA"},         {"9.255.255.255", "AA"},  {"10.0.0.1", "BB"},
      {"10.0.200.1", std::nullopt}, {"10.200.0.0", std::nullopt}, {"11.0.255.255", "CC"},
      {"11.1.0.0", std::nullopt}, {"12.1.0.1", "DD"},       {"12.1.127.255", "DD"},
      {"12.1.128.0", std::nullopt}, {"12.2.0.0", std::nullopt}, {"12.3.0.0", "EE"},
      {"200.0.0.1", std::nullopt}, {"1234::", "AA"},        {"4000::1", "AA"},
      {"7fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "AA"},    {"8000::", std::nullopt},
      {"bfff::", std::nullopt},   {"c000::1", std::nullopt}, {"e000::5", "BB"},
      {"ffff::1", "BB"},
  };
  for (const Case& c : cases) EXPECT_EQ(country_of(t, c.addr), c.code) << c.addr;

  auto whole = lookup_asn(t, ip("9.1.2.3"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->asn, 64500u);
  EXPECT_EQ(whole->org, "Whole Blocks Ltd");
  EXPECT_FALSE(lookup_asn(t, ip("9.2.3.4")));
  EXPECT_FALSE(lookup_asn(t, ip("9.3.0.0")));
  auto covered = lookup_asn(t, ip("c000::1"));
  ASSERT_TRUE(covered);
  EXPECT_EQ(covered->org, "Whole Blocks Ltd");
}

// Ranges crowded into a few IPv6 prefixes, as most assigned space is: edges that only bits far
// below the top tell apart, a split that falls between the bits the index compares, and more
// ranges in one /64 than the index splits, which are searched.
TEST(IpTablesLookup, CrowdedIpv6Prefixes) {
  std::vector<std::pair<Uint128, Uint128>> ranges;
  const Uint128 base = static_cast<Uint128>(0x2a00'0001'0000'0000ull) << 64;
  for (Uint128 i = 0; i < 3; ++i) ranges.push_back({base + (i << 80), base + ((i + 1) << 80) - 1});  // /48s
  ranges.push_back({base + (Uint128{5} << 80), base + (Uint128{5} << 80) + 0x1234});                 // ends anywhere
  for (Uint128 i = 0; i < 40; ++i) ranges.push_back({base + (Uint128{7} << 80) + i * 3, base + (Uint128{7} << 80) + i * 3 + 1});
  ranges.push_back({base + (Uint128{9} << 80) + (Uint128{1} << 70), base + (Uint128{10} << 80)});
  TableBytes country;
  country.header("LKXB", "", 0, static_cast<std::uint32_t>(ranges.size()));
  const char* codes[] = {"AA", "BB", "CC"};
  for (std::size_t i = 0; i < ranges.size(); ++i) country.u128(ranges[i].first).u128(ranges[i].second).raw(codes[i % 3]);
  const IpTables t = tables_from(country, sample_asn());
  const CountryRangesV6& list = t.country->ipv6_ranges;
  ASSERT_EQ(list.size(), ranges.size());
  test::for_each_edge(list, [&](Uint128 addr) {
    EXPECT_EQ(lookup_country(t, test::address_of(addr)), test::reference_country(list, addr))
        << to_string(test::address_of(addr));
  });
}

// Crowds of ranges inside one bucket, for every size from a few to well past what one leaf of
// the index holds (an answer per range and per gap between them): the last key a leaf holds,
// its unused keys, and the step to buckets split further. The crowds end at the last address
// of their block, where a leaf's keys reach their largest value.
TEST(IpTablesLookup, CrowdsAroundWhatALeafHolds) {
  for (std::uint32_t n = 1; n <= 40; ++n) {
    TableBytes country, asn;
    country.header("LKXB", "", n, n);
    asn.header("LKXA", "", n, n);
    // IPv4: ranges of two or three addresses with gaps of one or two, up to 10.1.255.255.
    const std::uint32_t v4_base = v4_value("10.1.255.255") + 1 - 4 * n;
    // IPv6: pairs of /48s with a /48 between, up to 2001:ffff:ffff:ffff:ffff:ffff:ffff:ffff.
    const Uint128 slash48 = Uint128{1} << 80;
    const Uint128 v6_base = v6_value("2002::") - 3 * n * slash48;
    const char* codes[] = {"AA", "BB", "CC"};
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t first = v4_base + 4 * i + (i % 2), last = v4_base + 4 * i + 3;
      country.u32(first).u32(last).raw(codes[i % 3]);
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      const Uint128 first = v6_base + (3 * i + 1) * slash48, last = v6_base + (3 * i + 3) * slash48 - 1;
      country.u128(first).u128(last).raw(codes[i % 3]);
    }
    for (std::uint32_t i = 0; i < n; ++i) asn.u32(v4_base + 4 * i + (i % 2)).u32(v4_base + 4 * i + 3).u32(64500 + i % 4);
    for (std::uint32_t i = 0; i < n; ++i)
      asn.u128(v6_base + (3 * i + 1) * slash48).u128(v6_base + (3 * i + 3) * slash48 - 1).u32(64500 + i % 4);
    // Organisation records for three of the four numbers.
    asn.u32(3).u32(64500).text("A").u32(64501).text("B").u32(64502).text("C");
    const IpTables t = tables_from(country, asn);
    SCOPED_TRACE(n);
    test::expect_reference_answers(t, {}, {});
  }
}

// IPv4 blocks crowded to every degree the index splits them by, up to a bucket per address
// (a /16 split by all its 16 bits), where the bucket alone answers and nothing is compared
// after the address's own bits. Ranges of one or two addresses with gaps, ending by the last
// address of their block.
TEST(IpTablesLookup, Ipv4BlocksSplitUpToABucketPerAddress) {
  for (std::uint32_t n : {1u, 3u, 255u, 256u, 4095u, 4096u, 16384u, 21845u}) {
    TableBytes country, asn;
    country.header("LKXB", "", n, 0);
    asn.header("LKXA", "", n, 0);
    const std::uint32_t base = v4_value("10.2.0.0") - 3 * n;
    const char* codes[] = {"AA", "BB", "CC"};
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t first = base + 3 * i + 1, last = base + 3 * i + 1 + (i % 2);
      country.u32(first).u32(last).raw(codes[i % 3]);
      asn.u32(first).u32(last).u32(64500 + i % 4);
    }
    asn.u32(3).u32(64500).text("A").u32(64501).text("B").u32(64502).text("C");
    const IpTables t = tables_from(country, asn);
    SCOPED_TRACE(n);
    test::expect_reference_answers(t, {}, {});
  }
}

// Country lists hold each answer in a byte that picks one of their codes, a few hundred at
// most in real data: a list with more codes than a byte takes, used in every way the index
// holds answers (whole blocks, buckets with one split, buckets split further, IPv6 leaves),
// and codes whose bytes equal the marks of no answer and of a bucket split further, answers
// as the plain search does.
TEST(IpTablesLookup, CountryListsWithMoreCodesThanAnAnswerByteTakes) {
  // 250 codes used often, then 70 used less; the first ones of each are the marks' bytes.
  using namespace std::string_literals;
  std::vector<std::string> codes = {"\xFF\xFF"s, "\xFE\xFF"s, "\xFF\x00"s, "\xFE\x00"s};
  auto two_letters = [](char first, int i) {
    return std::string{static_cast<char>(first + i / 26), static_cast<char>(first + i % 26)};
  };
  for (int i = 0; codes.size() < 250; ++i) codes.push_back(two_letters('A', i));
  for (std::string rare : {"\xFF\xFE"s, "\xFD\xFF"s, "\x00\x00"s}) codes.push_back(rare);
  for (int i = 0; codes.size() < 320; ++i) codes.push_back(two_letters('a', i));
  auto code_of = [&](std::size_t r) { return r % 7 == 6 ? codes[250 + (r / 7) % 70] : codes[r % 250]; };

  std::vector<std::pair<std::uint32_t, std::uint32_t>> v4;
  for (std::uint32_t b = 0; b < 400; ++b) v4.push_back({(b + 1) << 16, ((b + 2) << 16) - 1});  // whole /16s
  for (std::uint32_t i = 0; i < 1000; ++i) v4.push_back({(500u << 16) + 256 * i, (500u << 16) + 256 * i + 199});
  for (std::uint32_t i = 0; i < 3000; ++i) v4.push_back({(600u << 16) + 4 * i + i % 2, (600u << 16) + 4 * i + 2});
  std::vector<std::pair<Uint128, Uint128>> v6;
  const Uint128 slash32 = Uint128{1} << 96, slash48 = Uint128{1} << 80, base = v6_value("2a00::");
  for (Uint128 i = 0; i < 400; ++i) v6.push_back({base + i * slash32, base + (i + 1) * slash32 - 1});
  const Uint128 crowded = base + 500 * slash32;
  for (Uint128 i = 0; i < 3000; ++i) v6.push_back({crowded + (3 * i + 1) * slash48, crowded + (3 * i + 3) * slash48 - 1});
  for (Uint128 i = 0; i < 1000; ++i) v6.push_back({base + 600 * slash32 + i * 3, base + 600 * slash32 + i * 3 + 1});

  TableBytes country;
  country.header("LKXB", "", static_cast<std::uint32_t>(v4.size()), static_cast<std::uint32_t>(v6.size()));
  for (std::size_t r = 0; r < v4.size(); ++r) country.u32(v4[r].first).u32(v4[r].second).raw(code_of(r));
  for (std::size_t r = 0; r < v6.size(); ++r) country.u128(v6[r].first).u128(v6[r].second).raw(code_of(r));
  const IpTables t = tables_from(country, sample_asn());
  ASSERT_TRUE(t.country);
  EXPECT_EQ(t.country->ipv4_ranges.size(), v4.size());
  test::expect_reference_answers(t, {}, {});
  EXPECT_EQ(country_of(t, "0.1.0.0"), "\xFF\xFF");
  EXPECT_EQ(country_of(t, "0.7.0.0"), "\xFF\xFE");
}

// Lookups through the index on large drawn tables, at every range's edges and at random
// addresses, against the plain search of the records.
TEST(IpTablesLookup, AnswersAsThePlainSearchOnDrawnTables) {
  const test::DrawnTables drawn(13);
  const IpTables t = tables_from(drawn.country, drawn.asn);
  test::expect_reference_answers(t, drawn.v4, drawn.v6);
}

// Order is not checked when reading; a table out of order may answer wrongly but must stay
// within its arrays.
TEST(IpTablesLookup, RecordsOutOfOrderStayInBounds) {
  TableBytes country;
  country.header("LKXB", "", 4, 3);
  country_v4(country, "200.0.0.0", "255.255.255.255", "AA");
  country_v4(country, "1.0.0.0", "1.0.0.255", "BB");
  country_v4(country, "9.0.0.0", "8.0.0.0", "CC");  // first above last
  country_v4(country, "0.0.0.0", "100.0.0.0", "DD");
  country_v6(country, "ffff::", "ffff::ffff", "AA");
  country_v6(country, "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "BB");
  country_v6(country, "2001::", "2001::1", "CC");
  IpTables t{parse_country_table(country.span()), std::nullopt};
  ASSERT_TRUE(t.country);
  for (auto addr : {"0.0.0.0", "1.0.0.1", "8.5.0.0", "150.0.0.0", "255.255.255.255", "::", "2001::1", "ffff::1",
                    "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"})
    (void)lookup_country(t, ip(addr));
}

TEST(IpTablesLookup, AbsentTablesGiveNothing) {
  IpTables none;
  EXPECT_FALSE(lookup_country(none, ip("8.8.8.8")));
  EXPECT_FALSE(lookup_asn(none, ip("2001:4860::1")));

  TableBytes asn_without_orgs;
  asn_without_orgs.header("LKXA", "", 1, 0);
  asn_v4(asn_without_orgs, "8.8.8.0", "8.8.8.255", 15169);
  asn_without_orgs.u32(0);
  IpTables t;
  t.asn = parse_asn_table(asn_without_orgs.span());
  ASSERT_TRUE(t.asn);
  EXPECT_FALSE(lookup_asn(t, ip("8.8.8.8")));
}

class IpTablesLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Inside this build tree: other checkouts may run the same tests at the same time.
    dir_ = std::filesystem::path(HM_BINARY_DIR) / "test-tmp" /
           ("lokar-load-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "lokar");
    builtin_country_date_ = builtin_country_table()->date;
    builtin_asn_date_ = builtin_asn_table()->date;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& name, std::span<const std::uint8_t> bytes) {
    std::ofstream(dir_ / "lokar" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  std::filesystem::path dir_;
  std::string builtin_country_date_, builtin_asn_date_;
};

TEST_F(IpTablesLoad, UsesBuiltInCopiesWithoutReplacements) {
  IpTables t = load_ip_tables(dir_ / "missing");
  ASSERT_TRUE(t.country);
  ASSERT_TRUE(t.asn);
  EXPECT_EQ(t.country->date, builtin_country_date_);
  EXPECT_EQ(t.asn->date, builtin_asn_date_);
}

TEST_F(IpTablesLoad, UsesReplacementFilesThatParse) {
  write("dbip-country.bin", sample_country().span());
  write("dbip-asn.bin", sample_asn().span());
  IpTables t = load_ip_tables(dir_);
  EXPECT_EQ(t.country->date, "2000-01");
  EXPECT_EQ(t.asn->date, "2000-02");
  EXPECT_EQ(country_of(t, "200.0.0.7"), "BR");
}

TEST_F(IpTablesLoad, FallsBackToBuiltInForDamagedReplacements) {
  TableBytes cut = sample_country();
  cut.bytes.pop_back();
  write("dbip-country.bin", cut.span());
  // A country table where the ASN table belongs.
  write("dbip-asn.bin", sample_country().span());
  IpTables t = load_ip_tables(dir_);
  EXPECT_EQ(t.country->date, builtin_country_date_);
  EXPECT_EQ(t.asn->date, builtin_asn_date_);
}

TEST_F(IpTablesLoad, FallsBackWhenTheReplacementCannotBeRead) {
  std::filesystem::create_directories(dir_ / "lokar" / "dbip-country.bin");
  IpTables t = load_ip_tables(dir_);
  EXPECT_EQ(t.country->date, builtin_country_date_);
}

}  // namespace
}  // namespace hm
