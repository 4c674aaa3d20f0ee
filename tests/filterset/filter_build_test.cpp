/*
 * Tests build_filter_set, which turns a blocklist, the IP tables, the allowlist flag, alert blocks
 * and application lists into an ordered FilterSet of FilterSpec records. It also tests the compact
 * FilterList, the merge of sets above FILTER_MERGE_THRESHOLD, the group-key texts and the mapping
 * of a spec to a WfpFilter. describe flattens a spec into one comparable line, so a whole set can
 * be checked as a list of texts. The last tests check the builder's ranges against asking
 * country_ranges and asn_ranges for each code alone, less the special-purpose space.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "filterset_fixture.hpp"
#include "wfp/filter_build.hpp"

namespace hm {
namespace {

using testing::ip;
using testing::v4;
using testing::v6;
using K = FilterKind;
using A = FilterAction;

// A filter as one comparable line: name, kind, weight, action, application, group key, range.
std::string describe(const FilterSpec& f) {
  // Any filters have no range, so their line ends with an empty range field.
  std::string range;
  if (f.kind == K::V4Range) range = to_string(IpAddr::v4(f.v4_first)) + "-" + to_string(IpAddr::v4(f.v4_last));
  if (f.kind == K::V6Range)
    range = to_string(IpAddr::v6(v6_bytes(f.v6_first))) + "-" + to_string(IpAddr::v6(v6_bytes(f.v6_last)));
  // Indexed by the enum's underlying value, so this array assumes FilterKind's order is V4Range,
  // V6Range, V4Any, V6Any.
  static constexpr const char* kinds[] = {"V4Range", "V6Range", "V4Any", "V6Any"};
  // The weight prints as hex with a 0x prefix, and an absent application path prints as "-". An
  // empty path prints empty.
  return fmt::format("{} | {} | {:#x} | {} | {} | {} | {}", f.name, kinds[static_cast<int>(f.kind)], f.weight,
                     f.action == A::Block ? "Block" : "Permit", f.app_path.value_or("-"), group_key(f.group), range);
}

std::vector<std::string> describe_all(const FilterSet& set) {
  std::vector<std::string> out;
  for (const auto& f : set.filters) out.push_back(describe(f));
  return out;
}

// Builds a watch entry; the kind defaults to an executable rule.
WatchEntry watch_entry(std::string path, WatchPolicy policy, AppRuleKind kind = AppRuleKind::Exe) {
  WatchEntry e;
  e.path = std::move(path);
  e.policy = std::move(policy);
  e.kind = kind;
  return e;
}

class FilterBuild : public ::testing::Test {
 protected:
  // Defaults to blocklist mode. The tables are a copy, so a test may reset them.
  FilterSet build(bool allowlist = false) {
    return build_filter_set(blocklist, tables, allowlist, alert_blocks, lists, fs);
  }
  IpTables tables = testing::small_tables();
  Blocklist blocklist;
  std::vector<AlertBlock> alert_blocks;
  AppLists lists;
  testing::FakeFileSystem fs;
};

// Expected lines follow emission order: countries, AS numbers, app rules, watch entries, blocked
// applications in list order (the folder last here), frozen watch, snapshot permits, publisher
// blocks, then the allowlist families and alert blocks.
TEST_F(FilterBuild, EveryFamilyInEmissionOrderWithNamesWeightsAndGroups) {
  blocklist.countries = {"AA"};
  blocklist.asns = {64500};
  blocklist.app_rules = {AppRule{"C:\\a.exe", {"BB"}, AppRuleKind::Exe}};
  blocklist.watch = {
      watch_entry("C:\\w.exe", WatchPolicy::block_all()),
      watch_entry("C:\\o.exe", WatchPolicy::allow_only({"BB"}, {64501})),
      watch_entry("C:\\x.exe", WatchPolicy::watch()),
  };
  // c:\W.EXE yields nothing: the watch entry for C:\w.exe matches it regardless of case. The
  // watch-only entry for x.exe yields nothing either.
  blocklist.blocked_apps = {
      AppBlock{"c:\\W.EXE", {"AA"}, {}, AppRuleKind::Exe},  // named by a watch entry already
      AppBlock{"C:\\b.exe", {"AA"}, {64501}, AppRuleKind::Exe},
      AppBlock{"C:\\Tools\\", {}, {}, AppRuleKind::Folder},
  };
  blocklist.allowed_apps = {"C:\\allow.exe"};
  lists.frozen_watch_apps = {"C:\\f.exe"};
  lists.snapshot_permits = {SnapshotPermit{"C:\\f.exe", ip("9.9.9.9")}};
  lists.blocked_publisher_apps = {"C:\\pub.exe"};
  // C:\ALLOW.exe yields no publisher permit, because C:\allow.exe is already allowed under another
  // case.
  lists.trusted_publisher_apps = {"C:\\ALLOW.exe", "C:\\trusted.exe"};
  // The member list is keyed by the folder path lower-cased and without its trailing backslash.
  lists.folder_members = {{"c:\\tools", {"C:\\Tools\\t.exe"}}};
  alert_blocks = {AlertBlock{"C:\\b.exe", ip("2001:db8::1")}};

  std::vector<std::string> expected = {
      "country AA v4 | V4Range | 0x1000 | Block | - | c:AA | 1.0.0.0-1.0.0.255",
      "country AA v4 | V4Range | 0x1000 | Block | - | c:AA | 2.0.0.0-2.0.0.255",
      "country AA v6 | V6Range | 0x1000 | Block | - | c:AA | 2a00::-2a00:0:ffff:ffff:ffff:ffff:ffff:ffff",
      "ASN 64500 v4 | V4Range | 0x2000 | Block | - | a:64500 | 4.0.0.0-4.0.0.255",
      "ASN 64500 v6 | V6Range | 0x2000 | Block | - | a:64500 | 2a01::-2a01:0:ffff:ffff:ffff:ffff:ffff:ffff",
      "app block-all v4: C:\\a.exe | V4Any | 0x3800 | Block | C:\\a.exe | ab:C:\\a.exe | ",
      "app block-all v6: C:\\a.exe | V6Any | 0x3800 | Block | C:\\a.exe | ab:C:\\a.exe | ",
      "app permit v4: C:\\a.exe -> BB | V4Range | 0x3900 | Permit | C:\\a.exe | ap:C:\\a.exe:BB | 3.0.0.0-3.0.0.255",
      "app no-internet v4: C:\\w.exe | V4Any | 0x3800 | Block | C:\\w.exe | ab:C:\\w.exe | ",
      "app no-internet v6: C:\\w.exe | V6Any | 0x3800 | Block | C:\\w.exe | ab:C:\\w.exe | ",
      "app no-internet v4: C:\\o.exe | V4Any | 0x3800 | Block | C:\\o.exe | ab:C:\\o.exe | ",
      "app no-internet v6: C:\\o.exe | V6Any | 0x3800 | Block | C:\\o.exe | ab:C:\\o.exe | ",
      "app except v4: C:\\o.exe -> BB | V4Range | 0x3900 | Permit | C:\\o.exe | ap:C:\\o.exe:BB | 3.0.0.0-3.0.0.255",
      "app except v4 asn: C:\\o.exe -> AS64501 | V4Range | 0x3900 | Permit | C:\\o.exe | ap:C:\\o.exe: | "
      "5.0.0.0-5.0.0.255",
      "app no-internet v4: C:\\b.exe | V4Any | 0x3800 | Block | C:\\b.exe | ab:C:\\b.exe | ",
      "app no-internet v6: C:\\b.exe | V6Any | 0x3800 | Block | C:\\b.exe | ab:C:\\b.exe | ",
      "app except v4: C:\\b.exe -> AA | V4Range | 0x3900 | Permit | C:\\b.exe | ap:C:\\b.exe:AA | 1.0.0.0-1.0.0.255",
      "app except v4: C:\\b.exe -> AA | V4Range | 0x3900 | Permit | C:\\b.exe | ap:C:\\b.exe:AA | 2.0.0.0-2.0.0.255",
      "app except v6: C:\\b.exe -> AA | V6Range | 0x3900 | Permit | C:\\b.exe | ap:C:\\b.exe:AA | "
      "2a00::-2a00:0:ffff:ffff:ffff:ffff:ffff:ffff",
      "app except v4 asn: C:\\b.exe -> AS64501 | V4Range | 0x3900 | Permit | C:\\b.exe | ap:C:\\b.exe: | "
      "5.0.0.0-5.0.0.255",
      "folder C:\\Tools\\ v4: C:\\Tools\\t.exe | V4Any | 0x3800 | Block | C:\\Tools\\t.exe | "
      "fb:C:\\Tools\\:C:\\Tools\\t.exe | ",
      "folder C:\\Tools\\ v6: C:\\Tools\\t.exe | V6Any | 0x3800 | Block | C:\\Tools\\t.exe | "
      "fb:C:\\Tools\\:C:\\Tools\\t.exe | ",
      "watch frozen block-all v4: C:\\f.exe | V4Any | 0x3e00 | Block | C:\\f.exe | wb:C:\\f.exe | ",
      "watch frozen block-all v6: C:\\f.exe | V6Any | 0x3e00 | Block | C:\\f.exe | wb:C:\\f.exe | ",
      "watch snapshot permit: C:\\f.exe -> 9.9.9.9 | V4Range | 0x3f00 | Permit | C:\\f.exe | wp:C:\\f.exe:9.9.9.9 | "
      "9.9.9.9-9.9.9.9",
      "publisher-block v4: C:\\pub.exe | V4Any | 0x3800 | Block | C:\\pub.exe | pb:C:\\pub.exe | ",
      "publisher-block v6: C:\\pub.exe | V6Any | 0x3800 | Block | C:\\pub.exe | pb:C:\\pub.exe | ",
      "allowlist block-all v4 | V4Any | 0x800 | Block | - | al:block | ",
      "allowlist block-all v6 | V6Any | 0x800 | Block | - | al:block | ",
  };
  // The private-space permits follow whatever NEVER_BLOCK_V4 and never_block_v6 hold, one filter
  // per range.
  for (const Ipv4Range& r : NEVER_BLOCK_V4)
    expected.push_back(fmt::format("allowlist private v4 | V4Range | 0x3b00 | Permit | - | al:priv | {}-{}",
                                   to_string(IpAddr::v4(r.first)), to_string(IpAddr::v4(r.last))));
  for (const Ipv6Range& r : never_block_v6())
    expected.push_back(fmt::format("allowlist private v6 | V6Range | 0x3b00 | Permit | - | al:priv | {}-{}",
                                   to_string(IpAddr::v6(v6_bytes(r.first))), to_string(IpAddr::v6(v6_bytes(r.last)))));
  for (const char* line : {
           "allowlist allow v4: C:\\allow.exe | V4Any | 0x3a00 | Permit | C:\\allow.exe | al:app:C:\\allow.exe | ",
           "allowlist allow v6: C:\\allow.exe | V6Any | 0x3a00 | Permit | C:\\allow.exe | al:app:C:\\allow.exe | ",
           "allowlist publisher-permit v4: C:\\trusted.exe | V4Any | 0x3a00 | Permit | C:\\trusted.exe | "
           "al:pub:C:\\trusted.exe | ",
           "allowlist publisher-permit v6: C:\\trusted.exe | V6Any | 0x3a00 | Permit | C:\\trusted.exe | "
           "al:pub:C:\\trusted.exe | ",
           "alert block: C:\\b.exe -> 2001:db8::1 | V6Range | 0x3c00 | Block | C:\\b.exe | "
           "alert:C:\\b.exe:2001:db8::1 | 2001:db8::1-2001:db8::1",
       })
    expected.push_back(line);

  // Built in allowlist mode, so the al: families are included.
  EXPECT_EQ(describe_all(build(true)), expected);
}

TEST_F(FilterBuild, AbsentTablesDropTheFamiliesThatNeedThem) {
  blocklist.countries = {"AA"};
  blocklist.asns = {64500};
  blocklist.app_rules = {AppRule{"C:\\a.exe", {"BB"}, AppRuleKind::Exe}};
  blocklist.blocked_apps = {AppBlock{"C:\\b.exe", {"AA"}, {64501}, AppRuleKind::Exe}};

  // Without the ASN table, ASN 64500 and b.exe's AS64501 exception vanish, while country-based
  // filters and the exceptions remain.
  tables.asn.reset();
  std::vector<std::string> names;
  for (const auto& f : build().filters) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "country AA v4", "country AA v4", "country AA v6", "app block-all v4: C:\\a.exe",
                       "app block-all v6: C:\\a.exe", "app permit v4: C:\\a.exe -> BB", "app no-internet v4: C:\\b.exe",
                       "app no-internet v6: C:\\b.exe", "app except v4: C:\\b.exe -> AA",
                       "app except v4: C:\\b.exe -> AA", "app except v6: C:\\b.exe -> AA"}));

  // With no tables at all, only filters without a range remain, so a.exe's BB permit and b.exe's
  // AA exceptions go too.
  tables = IpTables{};
  names.clear();
  for (const auto& f : build().filters) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"app block-all v4: C:\\a.exe", "app block-all v6: C:\\a.exe",
                                             "app no-internet v4: C:\\b.exe", "app no-internet v6: C:\\b.exe"}));
}

TEST_F(FilterBuild, UnknownCodesAndNumbersGiveNothingAndDuplicatesStayBelowTheThreshold) {
  // ZZ is unknown, and aa and AAA match nothing in the table. BB listed twice gives its one v4
  // range twice: duplicates are kept below the merge threshold. AS 1 is unknown.
  blocklist.countries = {"ZZ", "aa", "AAA", "BB", "BB"};
  blocklist.asns = {1};
  std::vector<std::string> names;
  for (const auto& f : build().filters) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"country BB v4", "country BB v4"}));
}

// A rule becomes a folder rule by naming a known directory, by ending in a slash once trimmed, or
// by its kind. Member lookup uses the trimmed, lower-cased key without the slash, while the filter
// name keeps the text as given.
TEST_F(FilterBuild, FolderRulesByKindTrailingSlashOrDirectory) {
  fs.directories = {"C:\\Games"};
  blocklist.blocked_apps = {
      AppBlock{"C:\\Games", {}, {}, AppRuleKind::Exe},           // names a directory
      AppBlock{" C:\\Apps/ ", {"BB"}, {}, AppRuleKind::Exe},     // trailing slash once trimmed
      AppBlock{"C:\\Unscanned", {}, {}, AppRuleKind::Folder},    // no members known: nothing at all
  };
  lists.folder_members = {{"c:\\games", {"C:\\Games\\g.exe"}}, {"c:\\apps", {"C:\\Apps\\1.exe", "C:\\Apps\\2.exe"}}};
  std::vector<std::string> names;
  for (const auto& f : build().filters) names.push_back(f.name);
  // Each member gets its block-all pair, then its BB exception, before the next member starts.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "folder C:\\Games v4: C:\\Games\\g.exe", "folder C:\\Games v6: C:\\Games\\g.exe",
                       "folder  C:\\Apps/  v4: C:\\Apps\\1.exe", "folder  C:\\Apps/  v6: C:\\Apps\\1.exe",
                       "app except v4: C:\\Apps\\1.exe -> BB", "folder  C:\\Apps/  v4: C:\\Apps\\2.exe",
                       "folder  C:\\Apps/  v6: C:\\Apps\\2.exe", "app except v4: C:\\Apps\\2.exe -> BB"}));
  // The exception's application is the member executable, not the folder.
  EXPECT_EQ(build().filters[4].app_path, "C:\\Apps\\1.exe");
}

// Same.exe and same.exe differ only in case and both give filters, so watch entries do not hide
// each other. The allow_only entry with no countries or numbers yields only its block pair.
TEST_F(FilterBuild, WatchEntriesWinOverBlockedAppsButNotOverEachOther) {
  blocklist.watch = {watch_entry("C:\\Same.exe", WatchPolicy::allow_only({}, {})),
                     watch_entry("C:\\same.exe", WatchPolicy::block_all()),
                     watch_entry("C:\\watched.exe", WatchPolicy::watch())};
  // c:\SAME.EXE yields nothing. No BB exception appears for watched.exe, so its second,
  // differently-cased entry adds nothing, and the empty path is skipped.
  blocklist.blocked_apps = {AppBlock{"c:\\SAME.EXE", {"BB"}, {}, AppRuleKind::Exe},
                            AppBlock{"C:\\watched.exe", {}, {}, AppRuleKind::Exe},
                            AppBlock{"C:\\WATCHED.exe", {"BB"}, {}, AppRuleKind::Exe},
                            AppBlock{"", {}, {}, AppRuleKind::Exe}};
  std::vector<std::string> names;
  for (const auto& f : build().filters) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"app no-internet v4: C:\\Same.exe", "app no-internet v6: C:\\Same.exe",
                                             "app no-internet v4: C:\\same.exe", "app no-internet v6: C:\\same.exe",
                                             "app no-internet v4: C:\\watched.exe",
                                             "app no-internet v6: C:\\watched.exe"}));
}

TEST_F(FilterBuild, AllowlistWithNothingApprovedAndEmptyPathsSkipped) {
  blocklist.allowed_apps = {"", "C:\\x.exe", "C:\\x.exe"};
  lists.trusted_publisher_apps = {"", "c:\\X.EXE"};
  lists.frozen_watch_apps = {""};
  lists.blocked_publisher_apps = {""};
  lists.snapshot_permits = {SnapshotPermit{"", ip("1.1.1.1")}};
  FilterSet set = build(true);
  // Allowed C:\x.exe listed twice gives two allow pairs, at indices 22 and 24. The trusted
  // c:\X.EXE adds nothing, and every empty path is skipped.
  ASSERT_EQ(set.filters.size(), 2u + 14u + 6u + 4u);
  EXPECT_EQ(set.filters[22].name, "allowlist allow v4: C:\\x.exe");
  EXPECT_EQ(set.filters[24].name, "allowlist allow v4: C:\\x.exe");
  // Outside allowlist mode none of these inputs yields a filter.
  EXPECT_TRUE(build(false).filters.empty());
}

TEST_F(FilterBuild, AlertBlocksAreTakenAsTheyCome) {
  // Alert blocks are not checked when built: an empty path becomes an empty application path, and
  // each address becomes a single-address range of its family.
  alert_blocks = {AlertBlock{"", ip("1.2.3.4")}, AlertBlock{"(no owner)", ip("::1")}};
  FilterSet set = build();
  ASSERT_EQ(set.filters.size(), 2u);
  EXPECT_EQ(describe(set.filters[0]), "alert block:  -> 1.2.3.4 | V4Range | 0x3c00 | Block |  | alert::1.2.3.4 | "
                                      "1.2.3.4-1.2.3.4");
  EXPECT_EQ(set.filters[1].kind, K::V6Range);
  EXPECT_EQ(set.filters[1].v6_first, v6("::1"));
  EXPECT_EQ(set.filters[1].v6_last, v6("::1"));
}

// ---- The merge of very large sets ----

FilterSpec country_v4(std::uint32_t first, std::uint32_t last) {
  FilterSpec f;
  f.kind = K::V4Range;
  f.v4_first = first;
  f.v4_last = last;
  f.weight = filter_weight::country;
  f.group = filter_group::Country{"AA"};
  f.name = "country AA v4";
  return f;
}

// Sets both the v4 and v6 fields from the same numbers, so only the kind decides which range
// counts. With no country, every AS number shares the group key "ap:C:\p.exe:".
FilterSpec asn_except(std::uint32_t asn, K kind, std::uint32_t first, std::uint32_t last) {
  FilterSpec f;
  f.kind = kind;
  f.v4_first = first;
  f.v4_last = last;
  f.v6_first = first;
  f.v6_last = last;
  f.weight = filter_weight::app_permit;
  f.action = A::Permit;
  f.group = filter_group::AppPermit{"C:\\p.exe", std::nullopt};
  f.app_path = "C:\\p.exe";
  f.name = fmt::format("app except {} asn: C:\\p.exe -> AS{}", kind == K::V4Range ? "v4" : "v6", asn);
  return f;
}

// A no-range application block with weight app_block, named by the caller.
FilterSpec any_filter(K kind, std::string name) {
  FilterSpec f;
  f.kind = kind;
  f.weight = filter_weight::app_block;
  f.group = filter_group::AppBlockAll{"C:\\p.exe"};
  f.app_path = "C:\\p.exe";
  f.name = std::move(name);
  return f;
}

// `total` filters: special ones first, then country ranges that touch no other range.
FilterList large_list(std::size_t total) {
  FilterList list = {
      any_filter(K::V4Any, "app no-internet v4: C:\\p.exe"),
      any_filter(K::V6Any, "app no-internet v6: C:\\p.exe"),
      asn_except(2, K::V6Range, 50, 60),
      asn_except(1, K::V4Range, 100, 109),
      asn_except(2, K::V4Range, 110, 119),  // touches AS1's range: one key, one joined range
      asn_except(3, K::V4Range, 105, 112),
  };
  // i counts up until the list reaches total, so total must be at least the six special filters.
  for (std::uint32_t i = 0; list.size() < total; ++i) list.push_back(country_v4(1000 + 4 * i, 1001 + 4 * i));
  return list;
}

// The compact list gives back every record it was given, in order, by index and by iteration:
// runs of one head, a run broken by another record, equal Any records, and appended ranges.
TEST(FilterList, GivesBackEveryRecordInOrder) {
  // The three v6 records differ only in their range, giving 0-0, 1-1 and 2-2.
  FilterSpec v6 = asn_except(7, K::V6Range, 0, 0);
  std::vector<FilterSpec> given = {country_v4(1, 2), country_v4(5, 9), any_filter(K::V4Any, "any"),
                                   any_filter(K::V4Any, "any"), country_v4(20, 30)};
  for (std::uint32_t i = 0; i < 3; ++i) {
    v6.v6_first = v6.v6_last = i;
    given.push_back(v6);
  }
  FilterList list;
  for (const FilterSpec& f : given) list.push_back(f);
  const std::vector<Ipv4Range> more = {{40, 41}, {50, 51}};
  // The head supplies every field but the range, and only the given ranges become records: 40-41
  // and 50-51, not 0-0.
  list.append_v4(country_v4(0, 0), more);
  given.push_back(country_v4(40, 41));
  given.push_back(country_v4(50, 51));
  // Only the range of its kind is a record's own.
  for (FilterSpec& f : given) {
    if (f.kind != K::V4Range) f.v4_first = f.v4_last = 0;
    if (f.kind != K::V6Range) f.v6_first = f.v6_last = 0;
  }

  ASSERT_EQ(list.size(), given.size());
  EXPECT_EQ(std::vector<FilterSpec>(list.begin(), list.end()), given);
  for (std::size_t i = 0; i < given.size(); ++i) EXPECT_EQ(list[i], given[i]) << i;
  EXPECT_EQ(list.back(), given.back());
  // Five runs fits one per change of head: the first two countries, the two equal Any records,
  // country 20-30, the three v6 records, and the two appended ranges.
  EXPECT_EQ(list.run_count(), 5u);
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
}

TEST(FilterMerge, AtExactlyTheThresholdNothingChanges) {
  // Exactly the threshold count of filters, six special ones included.
  FilterList list = large_list(FILTER_MERGE_THRESHOLD);
  FilterList before = list;
  merge_large_filter_set(list);
  EXPECT_EQ(list, before);
}

TEST(FilterMerge, AboveTheThresholdOneFilterPerJoinedRangeInKeyOrder) {
  FilterList list = large_list(FILTER_MERGE_THRESHOLD + 1);
  // Above the threshold, duplicates collapse and touching ranges join.
  list.push_back(country_v4(1000, 1001));  // duplicate of the first country range
  list.push_back(country_v4(1002, 1003));  // fills the gap to the next one
  merge_large_filter_set(list);

  // Countries counts the country filters from large_list. The appended ranges add none: one
  // duplicates 1000-1001, and 1002-1003 joins it to 1004-1005, making 1000-1005, so one fewer
  // remains. Add one v4 exception, one v6 exception and two Any filters.
  const std::size_t countries = FILTER_MERGE_THRESHOLD + 1 - 6;
  // Country ranges (weight 0x1000) first; the filled gap joins the first two.
  ASSERT_EQ(list.size(), (countries - 1) + 1 + 1 + 2);
  EXPECT_EQ(describe(list[0]), "country AA v4 | V4Range | 0x1000 | Block | - | c:AA | 0.0.3.232-0.0.3.237");
  EXPECT_EQ(describe(list[1]), "country AA v4 | V4Range | 0x1000 | Block | - | c:AA | 0.0.3.240-0.0.3.241");
  // Then the application's IPv4 exceptions, all AS numbers joined under the first one's name.
  const FilterSpec& v4_except = list[countries - 1];
  // 100-109, 110-119 and 105-112 share one group key and join into 100-119, keeping the first
  // record's name.
  EXPECT_EQ(v4_except.name, "app except v4 asn: C:\\p.exe -> AS1");
  EXPECT_EQ(v4_except.kind, K::V4Range);
  EXPECT_EQ(v4_except.v4_first, 100u);
  EXPECT_EQ(v4_except.v4_last, 119u);
  // Then the IPv6 ranges, then the filters without range.
  EXPECT_EQ(list[countries].name, "app except v6 asn: C:\\p.exe -> AS2");
  EXPECT_EQ(list[countries].kind, K::V6Range);
  EXPECT_EQ(list[countries + 1].name, "app no-internet v4: C:\\p.exe");
  EXPECT_EQ(list[countries + 2].name, "app no-internet v6: C:\\p.exe");
}

TEST(FilterMerge, BuildCollapsesDuplicatesOnlyAboveTheThreshold) {
  test::TableBytes country;
  country.header("LKXB", "", 10000, 0);
  // 10000 two-address ranges, four apart, so none touch.
  for (std::uint32_t i = 0; i < 10000; ++i) country.u32(0x0B000000 + 4 * i).u32(0x0B000001 + 4 * i).raw("AA");
  IpTables tables;
  tables.country = parse_country_table(country.span());
  Blocklist blocklist;
  blocklist.countries = {"AA", "AA"};
  testing::FakeFileSystem fs;

  // AA listed twice doubles every range, and 20000 filters are left unmerged.
  EXPECT_EQ(build_filter_set(blocklist, tables, false, {}, {}, fs).filters.size(), 20000u);
  std::vector<AlertBlock> alert = {AlertBlock{"C:\\x.exe", ip("1.2.3.4")}};
  // One more filter pushes the count above the threshold: the duplicate ranges collapse to 10000
  // and the alert stays as the last filter.
  FilterSet merged = build_filter_set(blocklist, tables, false, alert, {}, fs);
  ASSERT_EQ(merged.filters.size(), 10001u);
  EXPECT_EQ(merged.filters.back().name, "alert block: C:\\x.exe -> 1.2.3.4");
}

TEST(FilterGroupKey, TextsOfEveryVariant) {
  using namespace filter_group;
  const std::pair<FilterGroup, std::string> cases[] = {
      {Country{"DE"}, "c:DE"},
      {Asn{13335}, "a:13335"},
      {AppBlockAll{"C:\\a.exe"}, "ab:C:\\a.exe"},
      {FolderMember{"C:\\F", "C:\\F\\m.exe"}, "fb:C:\\F:C:\\F\\m.exe"},
      {AppPermit{"C:\\a.exe", "FR"}, "ap:C:\\a.exe:FR"},
      {AppPermit{"C:\\a.exe", std::nullopt}, "ap:C:\\a.exe:"},
      {AllowlistBlock{}, "al:block"},
      {AllowlistApp{"C:\\a.exe"}, "al:app:C:\\a.exe"},
      {AllowlistPublisher{"C:\\a.exe"}, "al:pub:C:\\a.exe"},
      {AllowlistPrivate{}, "al:priv"},
      {AlertRemote{"C:\\a.exe", ip("2001:DB8:0:0:0:0:0:1")}, "alert:C:\\a.exe:2001:db8::1"},
      {PublisherBlock{"C:\\a.exe"}, "pb:C:\\a.exe"},
      {WatchFrozen{"C:\\a.exe"}, "wb:C:\\a.exe"},
      {WatchSnapshot{"C:\\a.exe", ip("8.8.8.8")}, "wp:C:\\a.exe:8.8.8.8"},
  };
  for (const auto& [group, key] : cases) EXPECT_EQ(group_key(group), key);
}

TEST(FilterMapping, LayerConditionsActionAndFlags) {
  FilterSpec spec = asn_except(1, K::V6Range, 0, 0);
  spec.v6_first = v6("2a00::1");
  spec.v6_last = v6("2a00::ff");
  // The second argument becomes the persistent flag, and the name fills both the display name and
  // the description.
  WfpFilter f = to_wfp_filter(spec, true);
  EXPECT_EQ(f.layer, LAYER_ALE_AUTH_CONNECT_V6);
  EXPECT_EQ(f.display_name, spec.name);
  EXPECT_EQ(f.description, spec.name);
  EXPECT_EQ(f.weight, 0x3900u);
  EXPECT_EQ(f.action, WFP_ACTION_PERMIT);
  EXPECT_TRUE(f.persistent);
  ASSERT_EQ(f.conditions.size(), 1u);
  // A v6 range becomes one remote-range condition holding the addresses' bytes.
  const auto& range = std::get<WfpRemoteRangeV6>(f.conditions[0]);
  EXPECT_EQ(range.low, ip("2a00::1").bytes);
  EXPECT_EQ(range.high, ip("2a00::ff").bytes);

  // A default spec maps to a block action: only kind and weight are set here.
  FilterSpec block_all;
  block_all.kind = K::V4Any;
  block_all.weight = filter_weight::allowlist_block_all;
  f = to_wfp_filter(block_all, false);
  EXPECT_EQ(f.layer, LAYER_ALE_AUTH_CONNECT_V4);
  EXPECT_EQ(f.action, WFP_ACTION_BLOCK);
  EXPECT_FALSE(f.persistent);
  // A filter without a range carries no condition, so it matches every remote address on its
  // layer.
  EXPECT_TRUE(f.conditions.empty());

  FilterSpec v4_range = country_v4(v4("1.2.3.0"), v4("1.2.3.255"));
  f = to_wfp_filter(v4_range, false);
  EXPECT_EQ(std::get<WfpRemoteRangeV4>(f.conditions.at(0)), (WfpRemoteRangeV4{v4("1.2.3.0"), v4("1.2.3.255")}));
}

}  // namespace
}  // namespace hm

namespace hm {
namespace {

// The builder gathers the ranges of every code and number in one pass over each table; the
// result must be that of asking the table for each one alone.
// A country's ranges as the filters give them: normalised, special-purpose space left out,
// whether or not they reach that space.
TEST(FilterBuildRanges, SpecialPurposeSpaceLeftOutWhereverTheRangesLie) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> v4_ranges;
    std::vector<std::pair<const char*, const char*>> v6_ranges;
  };
  // Each case places a country's ranges against the special-purpose space: away from it, next to
  // it, within it, spanning it, and overlapping one another.
  const std::vector<Case> cases = {
      {"clear of it", {{"1.0.0.0", "1.0.0.255"}, {"1.0.1.0", "1.0.1.255"}}, {{"2a00::", "2a00::ff"}}},
      {"touching it", {{"9.0.0.0", "9.255.255.255"}, {"11.0.0.0", "11.0.0.255"}}, {{"fbff::", "fbff:ffff::"}}},
      {"inside it", {{"10.1.0.0", "10.1.0.255"}}, {{"fe80::1", "fe80::2"}}},
      {"across it", {{"9.0.0.0", "11.0.0.255"}, {"126.0.0.0", "128.0.0.0"}}, {{"fb00::", "fc00::1"}}},
      {"overlapping each other", {{"8.0.0.0", "10.0.0.5"}, {"9.0.0.0", "9.1.0.0"}}, {{"::", "::5"}, {"::3", "::9"}}},
  };
  for (const Case& c : cases) {
    test::TableBytes country;
    country.header("LKXB", "", static_cast<std::uint32_t>(c.v4_ranges.size()),
                   static_cast<std::uint32_t>(c.v6_ranges.size()));
    for (const auto& [first, last] : c.v4_ranges) country.range(first, last).raw("QQ");
    for (const auto& [first, last] : c.v6_ranges) country.range(first, last).raw("QQ");
    IpTables tables;
    tables.country = parse_country_table(country.span());
    Blocklist blocklist;
    blocklist.countries = {"QQ"};
    testing::FakeFileSystem fs;
    FilterSet set = build_filter_set(blocklist, tables, false, {}, {}, fs);

    // The expected ranges come from asking the table for the one code alone, then subtracting the
    // never-block ranges of each family.
    const IpRangeSet raw = country_ranges(*tables.country, "QQ");
    // Prints a 128-bit value as its high and low 64-bit halves in hex.
    auto text = [](Uint128 a) {
      return fmt::format("{:x}:{:x}", static_cast<std::uint64_t>(a >> 64), static_cast<std::uint64_t>(a));
    };
    std::vector<std::string> expected, got;
    for (const Ipv4Range& r : subtract_never_block_v4(raw.ipv4, NEVER_BLOCK_V4))
      expected.push_back(fmt::format("v4 {}-{}", r.first, r.last));
    for (const Ipv6Range& r : subtract_never_block_v6(raw.ipv6, never_block_v6()))
      expected.push_back(fmt::format("v6 {}-{}", text(r.first), text(r.last)));
    // Only range filters come from one country here, so anything not V4Range is read as v6.
    for (const FilterSpec& f : set.filters) {
      if (f.kind == K::V4Range) got.push_back(fmt::format("v4 {}-{}", f.v4_first, f.v4_last));
      else got.push_back(fmt::format("v6 {}-{}", text(f.v6_first), text(f.v6_last)));
    }
    EXPECT_EQ(got, expected) << c.what;
  }
}

TEST(FilterBuildBuiltInTables, RangesAreThoseOfEachCodeAndNumberAlone) {
  IpTables tables;
  tables.country = builtin_country_table();
  tables.asn = builtin_asn_table();
  ASSERT_TRUE(tables.country && tables.asn);
  Blocklist blocklist;
  // LU and LI repeat, XX is unknown, and li is lower case. The expected list repeats the lookup
  // for every entry as given, so each duplicate adds its filters again and the others add whatever
  // their lookups return.
  blocklist.countries = {"LU", "LI", "LU", "XX", "li"};
  // 4294967295 is the largest 32-bit AS number.
  blocklist.asns = {13335, 8560, 13335, 4294967295u};  // stays below the merge
  testing::FakeFileSystem fs;
  FilterSet set = build_filter_set(blocklist, tables, false, {}, {}, fs);

  std::vector<FilterSpec> expected;
  const std::vector<Ipv6Range> never_v6 = never_block_v6();
  auto add = [&](const IpRangeSet& raw, const std::string& v4_name, const std::string& v6_name) {
    for (const Ipv4Range& r : subtract_never_block_v4(raw.ipv4, NEVER_BLOCK_V4)) {
      FilterSpec& f = expected.emplace_back();
      f.kind = FilterKind::V4Range;
      f.v4_first = r.first;
      f.v4_last = r.last;
      f.name = v4_name;
    }
    for (const Ipv6Range& r : subtract_never_block_v6(raw.ipv6, never_v6)) {
      FilterSpec& f = expected.emplace_back();
      f.kind = FilterKind::V6Range;
      f.v6_first = r.first;
      f.v6_last = r.last;
      f.name = v6_name;
    }
  };
  for (const std::string& code : blocklist.countries)
    add(country_ranges(*tables.country, code), "country " + code + " v4", "country " + code + " v6");
  for (std::uint32_t asn : blocklist.asns)
    add(asn_ranges(*tables.asn, asn), fmt::format("ASN {} v4", asn), fmt::format("ASN {} v6", asn));

  // Guards against the built-in tables giving too few ranges for the comparison to mean anything.
  ASSERT_GT(expected.size(), 100u);
  ASSERT_EQ(set.filters.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const FilterSpec& got = set.filters[i];
    ASSERT_EQ(got.name, expected[i].name) << i;
    ASSERT_EQ(got.kind, expected[i].kind) << i;
    ASSERT_EQ(got.v4_first, expected[i].v4_first) << i;
    ASSERT_EQ(got.v4_last, expected[i].v4_last) << i;
    // Uint128 values are compared in place rather than passed to the assertion macros.
    ASSERT_TRUE(got.v6_first == expected[i].v6_first && got.v6_last == expected[i].v6_last) << i;
  }
}

}  // namespace
}  // namespace hm
