/*
 * Checks how a blocklist import is previewed. count_blocklist_changes compares the current rules
 * with imported ones; the flag false (merge) counts only additions, and true (replace) also counts
 * removals. format_change_summary turns those counts into text. rule_set builds a Blocklist from
 * plain lists, and previews returns both modes' summaries as a pair. Country codes match without
 * regard to case and collapse duplicates, app paths fold only ASCII case, and watch entries,
 * legacy app rules and feeds never count.
 */
#include "config/import_summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace hm {
namespace {

TEST(FormatChangeSummary, JoinsNonZeroCountsInFieldOrder) {
  // All-zero counts give the fixed text rather than an empty string.
  EXPECT_EQ(format_change_summary({}), "no changes");
  EXPECT_EQ(format_change_summary({.countries_added = 1}), "+1 countries");
  EXPECT_EQ(format_change_summary({.countries_added = 1, .countries_removed = 1}), "+1 countries, -1 countries");
  EXPECT_EQ(format_change_summary({.countries_removed = 2, .asns_removed = 1, .allowed_removed = 3}),
            "-2 countries, -1 ASNs, -3 allowed");
  EXPECT_EQ(format_change_summary({.apps_added = 1}), "+1 apps");
  // Positional initialisation fixes the field order: countries, ASNs, apps, allowed, each added
  // then removed, and the text follows that order.
  EXPECT_EQ(format_change_summary({1, 2, 3, 4, 5, 6, 7, 8}),
            "+1 countries, -2 countries, +3 ASNs, -4 ASNs, +5 apps, -6 apps, +7 allowed, -8 allowed");
  // The largest 64-bit unsigned count is printed in full, with no wrap or truncation.
  EXPECT_EQ(format_change_summary({.allowed_added = 18446744073709551615u}), "+18446744073709551615 allowed");
}


// Each blocked path becomes an AppBlock with only exe_path set, so only the path can differ
// between two rule sets.
Blocklist rule_set(std::vector<std::string> countries, std::vector<std::uint32_t> asns,
                   std::vector<std::string> blocked, std::vector<std::string> allowed) {
  Blocklist rules;
  rules.countries = std::move(countries);
  rules.asns = std::move(asns);
  for (auto& path : blocked) {
    AppBlock app;
    app.exe_path = std::move(path);
    rules.blocked_apps.push_back(std::move(app));
  }
  rules.allowed_apps = std::move(allowed);
  return rules;
}

// First is the merge summary (flag false), second the replace summary (flag true).
std::pair<std::string, std::string> previews(const Blocklist& current, const Blocklist& imported) {
  return {format_change_summary(count_blocklist_changes(current, imported, false)),
          format_change_summary(count_blocklist_changes(current, imported, true))};
}

using Previews = std::pair<std::string, std::string>;

TEST(CountBlocklistChanges, MergeCountsAdditionsReplaceAlsoRemovals) {
  const Blocklist current = rule_set({"US", "CN"}, {}, {}, {});
  // "us" matches "US" and its duplicate collapses, so merge adds only DE (+1); replace also drops
  // CN (-1).
  EXPECT_EQ(previews(current, rule_set({"us", "us", "DE"}, {}, {}, {})),
            (Previews{"+1 countries", "+1 countries, -1 countries"}));

  const Blocklist full = rule_set({"US", "CN"}, {13335}, {}, {"a.exe", "b.exe", "c.exe"});
  // An empty import adds nothing when merging, but replacing removes every country, ASN and
  // allowed path.
  EXPECT_EQ(previews(full, Blocklist{}), (Previews{"no changes", "-2 countries, -1 ASNs, -3 allowed"}));
  EXPECT_EQ(previews(full, full), (Previews{"no changes", "no changes"}));
  // From empty rules everything is an addition; no blocked apps were given, so the app counts stay
  // zero.
  EXPECT_EQ(count_blocklist_changes(Blocklist{}, full, true),
            (BlocklistChangeCounts{.countries_added = 2, .asns_added = 1, .allowed_added = 3}));
}

TEST(CountBlocklistChanges, PathsFoldAsciiCaseButNotSlashes) {
  const Blocklist current = rule_set({}, {}, {R"(C:\A\x.exe)"}, {R"(C:\Allowed.exe)"});
  EXPECT_EQ(previews(current, rule_set({}, {}, {R"(c:\a\X.EXE)"}, {R"(c:\ALLOWED.EXE)"})),
            (Previews{"no changes", "no changes"}));
  // Forward slashes are not turned into backslashes, so the blocked path is new (+1 apps), and
  // replace also drops the old one; the allowed path is identical.
  EXPECT_EQ(previews(current, rule_set({}, {}, {"c:/a/x.exe"}, {R"(C:\Allowed.exe)"})),
            (Previews{"+1 apps", "+1 apps, -1 apps"}));
  // Letters outside ASCII keep their case; nothing is trimmed.
  EXPECT_EQ(count_blocklist_changes(rule_set({}, {}, {}, {"\u00C4.exe"}), rule_set({}, {}, {}, {"\u00E4.exe "}), false)
                .allowed_added,
            1u);
}

TEST(CountBlocklistChanges, IgnoresWatchEntriesLegacyRulesAndFeeds) {
  Blocklist current = rule_set({"FR"}, {1}, {}, {});
  Blocklist imported = current;
  imported.watch.resize(1);
  imported.watch[0].id = 1;
  imported.watch[0].path = R"(C:\w.exe)";
  imported.watch_next_id = 1;
  imported.app_rules.resize(1);
  imported.app_rules[0].exe_path = R"(C:\r.exe)";
  imported.app_rules[0].countries = {"DE"};
  imported.feeds.push_back(FeedState{"spamhaus_drop", true});
  // The imported set differs only in watch, app_rules and feeds, none of which is compared.
  EXPECT_EQ(previews(current, imported), (Previews{"no changes", "no changes"}));
}

}  // namespace
}  // namespace hm
