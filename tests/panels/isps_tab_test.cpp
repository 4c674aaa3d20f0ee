// The ISPs tab through whole frames: threat-list switches, adding AS numbers, the grid.
#include <gtest/gtest.h>

#include "../monitor/ip_tables_fixture.hpp"
#include "feeds/threat_lists.hpp"
#include "lokar/range_set.hpp"
#include "panel_fixture.hpp"

namespace hm {
namespace {

// Every test opens on the ISPs tab with the built-in feeds and a small table. AS 13335 owns three
// ranges (two IPv4, one IPv6) under a known name, and AS 700 owns one IPv4 range with no name.
class IspsTab : public test::PanelFixture {
 protected:
  IspsTab() {
    app.current_tab = MainTab::Isps;
    app.feed_sources = builtin_feeds();
    app.tables = testing::fixture_ip_tables({{"1.0.0.0", "1.0.0.255", std::nullopt, 13335},
                                             {"1.0.1.0", "1.0.1.255", std::nullopt, 13335},
                                             {"2001:db8::", "2001:db8::ffff", std::nullopt, 13335},
                                             {"1.0.2.0", "1.0.2.255", std::nullopt, 700}},
                                            {{13335, "Cloudflare, Inc."}});
  }
  // Types into the add field, clicks Add and returns the frame that follows.
  std::string add(std::string_view typed) {
    type_into("##add_asn", typed);
    click("Add");
    return run_frame();
  }
};

TEST_F(IspsTab, FeedsWithTheirSwitchesAndNoBlockedAsns) {
  app.feed_sources[1].fetched_at = UtcTime{1'780'000'000, 0};  // 2026-05-28 20:26:40 UTC
  run_frame();
  const std::string drawn = run_frame();
  EXPECT_TRUE(has(drawn, "Threat feeds\nSpamhaus ASN-DROP never fetched\nSpamhaus DROP v4 fetched 2026-05-28 20:26\n"
                         "Spamhaus DROP v6 never fetched\nFireHOL level1 never fetched\nAdd ASN\nAdd\n"
                         "No ASNs blocked.\n"))
      << drawn;
  // Clicking a feed's label flips only its own switch: the third feed turns off and the first
  // stays on.
  click("Spamhaus DROP v6");
  EXPECT_FALSE(app.feed_sources[2].enabled);
  EXPECT_TRUE(app.feed_sources[0].enabled);
}

TEST_F(IspsTab, AddTakesANumberOnceAppliesEachTimeAndShowsTheGrid) {
  run_frame();
  // Drains earlier commands so the count below is the add's alone.
  sent_commands();
  // A leading plus is accepted. The number is saved, the field is cleared and one Apply is sent,
  // and the grid counts 13335's three ranges.
  std::string drawn = add("+13335");
  EXPECT_EQ(blocklist_snapshot(*app.settings).asns, std::vector<std::uint32_t>{13335});
  EXPECT_TRUE(has(file_text("blocklist.json"), "13335"));
  EXPECT_EQ(app.isps_view.asn_text, "");
  ASSERT_EQ(sent_commands().size(), 1u);
  EXPECT_TRUE(has(drawn, "ASN Org Prefixes\n13335 Cloudflare, Inc. 3")) << drawn;

  // With the file removed, adding the same number again keeps one entry, yet writes the file anew
  // and sends another Apply.
  std::filesystem::remove(dir.path() / "blocklist.json");
  add("13335");
  EXPECT_EQ(blocklist_snapshot(*app.settings).asns, std::vector<std::uint32_t>{13335});
  EXPECT_TRUE(has(file_text("blocklist.json"), "13335"));
  EXPECT_EQ(sent_commands().size(), 1u);

  // An AS with ranges but no name shows as unknown with its one range. One absent from the table
  // shows as unknown with 0.
  drawn = add("700");
  EXPECT_TRUE(has(drawn, "13335 Cloudflare, Inc. 3\n700 unknown 1")) << drawn;
  drawn = add("64500");
  EXPECT_TRUE(has(drawn, "64500 unknown 0")) << drawn;
}

TEST_F(IspsTab, RejectedTextStaysInTheFieldAndChangesNothing) {
  run_frame();
  sent_commands();
  // A prefix, a sign, a space, 2^32 (one past the largest 32-bit value) and a bare plus are each
  // refused.
  for (const char* typed : {"AS13335", "-5", "1 2", "4294967296", "+"}) {
    // The field is cleared first so it holds only this try's text.
    app.isps_view.asn_text.clear();
    add(typed);
    EXPECT_EQ(app.isps_view.asn_text, typed);
  }
  EXPECT_TRUE(blocklist_snapshot(*app.settings).asns.empty());
  EXPECT_TRUE(sent_commands().empty());
}

TEST_F(IspsTab, WithoutAnAsnTableEveryRowIsUnknownWithNoRanges) {
  // An empty table leaves no name and no ranges for a blocked number.
  app.tables = std::make_shared<const IpTables>();
  update_blocklist(*app.settings, [](Blocklist& b) { b.asns = {13335}; });
  run_frame();
  EXPECT_TRUE(has(run_frame(), "13335 unknown 0"));
}

TEST_F(IspsTab, TheBuiltInTableGivesOrganisationAndPrefixes) {
  // The expected organisation and prefix count are read from the same loaded table rather than
  // written out.
  app.tables = std::make_shared<const IpTables>(load_ip_tables(dir.path()));
  ASSERT_TRUE(app.tables->asn);
  const IpRangeSet ranges = asn_ranges(*app.tables->asn, 13335);
  const std::string org(app.tables->asn->orgs.find(13335).value());
  ASSERT_GT(ranges.ipv4.size() + ranges.ipv6.size(), 0u);
  run_frame();
  const std::string drawn = add("13335");
  EXPECT_TRUE(has(drawn, fmt::format("13335 {} {}", org, ranges.ipv4.size() + ranges.ipv6.size()))) << drawn;
}

}  // namespace
}  // namespace hm
