// What the map gathers from the application each frame, its texts, and the rule changes and
// selections it makes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../support/map_fixture.hpp"
#include "app/map_actions.hpp"
#include "app/map_frame_data.hpp"
#include "platform/system_services.hpp"

namespace hm {
namespace {

using namespace std::chrono_literals;
using MapData = test::MapFixture;

// Builds a watch entry with only a path and a policy; every other field keeps its default.
WatchEntry watch_entry(std::string path, WatchPolicy policy) {
  WatchEntry entry;
  entry.path = std::move(path);
  entry.policy = std::move(policy);
  return entry;
}

// Country codes are counted as spelled: "FR" and "fr" are separate keys, and a connection with no
// country is left out, so there are 2 keys. FR has 3 connections but 2 distinct names, because
// a.exe appears twice, and max_count is the largest count, 3.
TEST_F(MapData, CountsConnectionsAndDistinctNamesPerCountryAsHeld) {
  add_connection("FR", "a.exe");
  add_connection("FR", "b.exe");
  add_connection("FR", "a.exe");
  add_connection("fr", "c.exe");
  add_connection(std::nullopt, "d.exe");
  const MapFrameData frame = gather_map_frame(app);
  ASSERT_EQ(frame.traffic->size(), 2u);
  EXPECT_EQ(frame.traffic->at("FR").connections, 3u);
  EXPECT_EQ(frame.traffic->at("FR").process_names.size(), 2u);
  EXPECT_EQ(frame.traffic->at("fr").connections, 1u);
  EXPECT_EQ(frame.max_count, 3u);
  // The summary comes with the table.
  set_connection_rows({});
  // An empty table still reports max_count 1, with no traffic entries.
  EXPECT_EQ(gather_map_frame(app).max_count, 1u);
  EXPECT_TRUE(gather_map_frame(app).traffic->empty());
}

// Three markers are matched on paths without regard to case. ASN 64500 marks DE as an ISP block.
// The watch entry marks JP through "c:\\tools\\watched.EXE". The hovered "c:\\apps\\X.EXE" makes
// x.exe the focus, giving one focus connection in DE.
TEST_F(MapData, MarksIspBlocksWatchedExecutablesAndTheFocusProcess) {
  update_blocklist(*app.settings, [&](Blocklist& b) {
    b.asns = {64500};
    WatchEntry entry;
    entry.path = "C:\\Tools\\Watched.exe";
    b.watch.push_back(entry);
  });
  add_connection("DE", "x.exe", "C:\\Apps\\x.exe", 64500);
  add_connection("JP", "w.exe", "c:\\tools\\watched.EXE");
  add_connection("JP", "y.exe", "C:\\Apps\\y.exe", 64501);
  app.hovered_exe = "c:\\apps\\X.EXE";
  const MapFrameData frame = gather_map_frame(app);
  EXPECT_TRUE(markers_of(frame, "DE").isp_block);
  EXPECT_TRUE(markers_of(frame, "DE").focus);
  EXPECT_FALSE(markers_of(frame, "DE").watched);
  EXPECT_FALSE(markers_of(frame, "JP").isp_block);
  EXPECT_FALSE(markers_of(frame, "JP").focus);
  EXPECT_TRUE(markers_of(frame, "JP").watched);
  EXPECT_EQ(frame.focus_connections, 1u);
  EXPECT_EQ(frame.focus_process_name, "x.exe");
}

// The real file system, counting how often a path is asked about.
class CountingFileSystem : public FileSystem {
 public:
  // Counts each directory query, then hands it on. The other overrides only forward to the system
  // file system.
  bool is_directory(std::string_view path) const override {
    ++directory_checks;
    return real_->is_directory(path);
  }
  bool list_directory(std::string_view folder, const std::function<bool(const DirEntry&)>& visit) const override {
    return real_->list_directory(folder, visit);
  }
  bool is_missing(std::string_view path) const override { return real_->is_missing(path); }
  std::string child_path(std::string_view folder, std::string_view name) const override {
    return real_->child_path(folder, name);
  }
  // Mutable because is_directory is a const override and still has to count.
  mutable int directory_checks = 0;

 private:
  std::shared_ptr<const FileSystem> real_ = make_system_file_system();
};

// Five watch entries (four file paths and one directory) against 31 connections give exactly 5
// directory checks. The check is made per entry per frame, not per executable. Only the connection
// whose path lies inside the watched directory is marked as watched.
TEST_F(MapData, AsksTheFileSystemOncePerWatchEntryAndFrameHoweverManyExecutables) {
  update_blocklist(*app.settings, [&](Blocklist& b) {
    for (int i = 0; i < 4; ++i) b.watch.push_back(watch_entry(fmt::format("C:\\Watched\\w{}.exe", i), {}));
    b.watch.push_back(watch_entry(dir.path().string(), {}));
  });
  for (int i = 0; i < 30; ++i) add_connection("FR", "x.exe", fmt::format("C:\\Apps\\x{}.exe", i));
  add_connection("DE", "inside", (dir.path() / "inside").string());
  auto fs = std::make_shared<CountingFileSystem>();
  // The counting file system is installed before the frame, so every query of this gather is
  // counted.
  app.platform.fs = fs;
  const MapFrameData frame = gather_map_frame(app);
  EXPECT_EQ(fs->directory_checks, 5);
  EXPECT_FALSE(markers_of(frame, "FR").watched);
  EXPECT_TRUE(markers_of(frame, "DE").watched);
}

// The focus start time and the country cache are stored in app between frames. The lower-case "de"
// of the table appears in the cache as "DE".
TEST_F(MapData, FocusPulseRestartsWhenTheFocusChangesAndTheCountriesFollowTheTable) {
  add_connection("de", "x.exe", "C:\\Apps\\x.exe");
  app.hovered_exe = "C:\\Apps\\x.exe";
  gather_map_frame(app);
  const MonoTime first = *app.focus_since;
  EXPECT_EQ(app.focus_country_cache.countries, (std::set<std::string>{"DE"}));

  mono.advance(2s);
  // The same executable is hovered again, so the focus is unchanged: focus_since keeps its first
  // value and the pulse is that of 2 seconds.
  app.hovered_exe = "C:\\Apps\\x.exe";
  MapFrameData frame = gather_map_frame(app);
  EXPECT_EQ(*app.focus_since, first);
  EXPECT_FLOAT_EQ(frame.focus_pulse, focus_pulse(2));

  // Pinning another process moves the focus; its countries come from the table.
  add_connection("JP", "y.exe", "C:\\Apps\\y.exe");
  // With a pinned executable set, the focus moves to y.exe and its start time restarts at the
  // current time.
  app.pinned_exe = "C:\\Apps\\y.exe";
  frame = gather_map_frame(app);
  EXPECT_EQ(*app.focus_since, mono.now());
  EXPECT_EQ(focus_countries(app, frame), (std::set<std::string>{"JP"}));

  // A new table brings its own countries.
  set_connection_rows({});
  frame = gather_map_frame(app);
  EXPECT_TRUE(focus_countries(app, frame).empty());

  // With neither a pin nor a hover, every focus field is cleared.
  app.pinned_exe.reset();
  app.hovered_exe.reset();
  frame = gather_map_frame(app);
  EXPECT_FALSE(app.focus_since);
  EXPECT_FALSE(app.focus_exe);
  EXPECT_FALSE(frame.focus_exe);
}

// Only snapshots of entries whose path matches the pin without regard to case are used. The entry
// still learning for 60 more seconds adds nothing. The codes are upper-cased, so {"de", "FR"}
// gives {"DE", "FR"}, and the JP and US snapshots are left out.
TEST_F(MapData, SnapshotCountriesComeFromFinishedSnapshotsOfMatchingWatchEntries) {
  const UtcTime now = utc.now();
  update_blocklist(*app.settings, [&](Blocklist& b) {
    WatchEntry done;
    done.path = "C:\\Apps\\x.exe";
    done.snapshot.emplace();
    done.snapshot->taken_at = now;
    done.snapshot->countries = {"de", "FR"};
    WatchEntry learning = done;
    learning.snapshot->countries = {"JP"};
    learning.snapshot->learning_until = add_seconds(now, 60);
    WatchEntry other = done;
    other.path = "C:\\Apps\\other.exe";
    other.snapshot->countries = {"US"};
    b.watch = {done, learning, other};
  });
  app.pinned_exe = "c:\\apps\\x.exe";
  EXPECT_EQ(gather_map_frame(app).snapshot_countries, (std::set<std::string>{"DE", "FR"}));
  app.pinned_exe.reset();
  EXPECT_TRUE(gather_map_frame(app).snapshot_countries.empty());
}

// The rule is stored as "fr" yet is named "FR" in the text. With four processes, the first three
// are listed and "…" stands for the rest. A country with no traffic gets neither a name list nor a
// rule.
TEST_F(MapData, HoverTextNamesTheCountryItsTrafficTheRuleAndThreeProcesses) {
  update_blocklist(*app.settings, [](Blocklist& b) { b.countries = {"fr"}; });
  for (const char* name : {"a.exe", "b.exe", "c.exe", "d.exe"}) add_connection("FR", name);
  add_connection("DE", "a.exe");
  const MapFrameData frame = gather_map_frame(app);
  const std::vector<std::string>& names = frame.traffic->at("FR").process_names;  // in table order
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(map_hover_text(frame, "FR", "France"),
            fmt::format("France (FR)  4 connections  [Blocked by country rule: FR]  ·  {}, {}, {}, …", names[0],
                        names[1], names[2]));
  EXPECT_EQ(map_hover_text(frame, "DE", "Germany"), "Germany (DE)  1 connections  ·  a.exe");
  EXPECT_EQ(map_hover_text(frame, "IT", "Italy"), "Italy (IT)  0 connections");

  // Once the engine reports it is not filtering, the rule text carries "(not filtering)" on the
  // next gathered frame.
  app.wfp.status->set_not_filtering("no rights to filter");
  EXPECT_TRUE(map_hover_text(gather_map_frame(app), "FR", "France")
                  .starts_with("France (FR)  4 connections  [Blocked by country rule: FR (not filtering)]  ·  "));
}

// Connections count only rows spelled exactly like the code (2 of 3), while apps counts distinct
// names across every spelling (a.exe and b.exe). The rule "FR" marks the card for "FR" but not for
// "fr", and an unknown code is used as its own name.
TEST_F(MapData, CardValues) {
  add_connection("FR", "a.exe");
  add_connection("fr", "b.exe");
  add_connection("FR", "a.exe");
  update_blocklist(*app.settings, [](Blocklist& b) { b.countries = {"FR"}; });
  app.blocked_today = 9;
  const CountryCardValues france = country_card_values(app, gather_map_frame(app), "FR");
  EXPECT_EQ(france.title, "France (FR)");
  EXPECT_EQ(france.connections, 2u);  // exact spelling only
  EXPECT_EQ(france.apps, 2u);         // any spelling
  EXPECT_TRUE(france.blocked);
  EXPECT_FALSE(country_card_values(app, gather_map_frame(app), "fr").blocked);
  EXPECT_EQ(country_card_values(app, gather_map_frame(app), "ZZ").title, "ZZ (ZZ)");
}

// A pinned process with no rows still gets a card, titled with the file name from its path and
// showing no countries.
TEST_F(MapData, ProcessCardOfAPinnedProcessWithoutConnections) {
  app.pinned_exe = "C:\\Games\\Gone.exe";
  const ProcessCardValues values = process_card_values(app, gather_map_frame(app));
  EXPECT_EQ(values.title, "Gone.exe");
  EXPECT_EQ(values.connections, 0u);
  EXPECT_EQ(values.countries_text, "countries: —");
  EXPECT_TRUE(values.pinned);
  EXPECT_FALSE(values.blocked);
}

// Any blocked_apps entry counts as a block even when it has exception countries. So do block-all
// and allow-only watch entries. A watch entry with the default policy does not, and paths match
// without regard to case.
TEST_F(MapData, ProcessCardCountsAsBlockedByAnyAppBlockOrABlockingWatchEntry) {
  struct Case {
    const char* what;
    std::function<void(Blocklist&)> rule;
    bool blocked;
  } cases[] = {
      {"app block with exceptions",
       [](Blocklist& b) {
         b.blocked_apps.push_back({"c:\\apps\\X.exe", {"DE"}, {}});
       },
       true},
      {"block-all watch entry",
       [](Blocklist& b) { b.watch.push_back(watch_entry("C:\\APPS\\x.exe", WatchPolicy::block_all())); }, true},
      {"allow-only watch entry",
       [](Blocklist& b) {
         b.watch.push_back(watch_entry("C:\\Apps\\x.exe", WatchPolicy::allow_only({"DE"}, {})));
       },
       true},
      {"plain watch entry", [](Blocklist& b) { b.watch.push_back(watch_entry("C:\\Apps\\x.exe", {})); }, false},
  };
  // The process name is empty, so the card title has to come from the path.
  add_connection("DE", "", "C:\\Apps\\x.exe");
  app.hovered_exe = "C:\\Apps\\x.exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    update_blocklist(*app.settings, [&](Blocklist& b) {
      // The blocklist is cleared first, so each case's rule stands alone.
      b = {};
      c.rule(b);
    });
    const ProcessCardValues values = process_card_values(app, gather_map_frame(app));
    EXPECT_EQ(values.blocked, c.blocked);
    EXPECT_EQ(values.title, "x.exe");  // no process name: the file name
    EXPECT_FALSE(values.pinned);
  }
}

// Up to six codes are listed; from the seventh on, only a count of the rest is shown, e.g. seven
// codes give "+1".
TEST(FocusCountriesText, ListsSixCodesAndCountsTheRest) {
  EXPECT_EQ(focus_countries_text({}), "countries: —");
  EXPECT_EQ(focus_countries_text({"DE", "FR"}), "countries: DE, FR");
  EXPECT_EQ(focus_countries_text({"AT", "BE", "CH", "DE", "ES", "FR"}), "countries: AT, BE, CH, DE, ES, FR");
  EXPECT_EQ(focus_countries_text({"AT", "BE", "CH", "DE", "ES", "FR", "GB"}), "countries: AT, BE, CH, DE, ES, FR, +1");
}

// The toast reports the filter count as it was before the change (12). The undo snapshot holds the
// earlier, empty list. The new list is saved to blocklist.json and sent in exactly one Apply
// command.
TEST_F(MapData, ToggleBlocksWithTheFilterCountBeforeTheChangeAndUnblocksWithUndo) {
  app.wfp.status->filter_count = 12;
  toggle_country_with_undo(app, "FR");
  EXPECT_EQ(blocklist_snapshot(*app.settings).countries, std::vector<std::string>{"FR"});
  EXPECT_NE(file_text("blocklist.json").find("\"FR\""), std::string::npos);
  EXPECT_EQ(app.change_toast->text, "Blocked France (12 filters)");
  EXPECT_EQ(app.undo_label, "Undo block");
  EXPECT_TRUE(app.undo_snapshot->countries.empty());
  EXPECT_EQ(app.last_rule_change, mono.now());
  auto commands = sent_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(std::get<WfpCommand::Apply>(commands[0].command).blocklist.countries, std::vector<std::string>{"FR"});

  toggle_country_with_undo(app, "FR");
  EXPECT_TRUE(blocklist_snapshot(*app.settings).countries.empty());
  EXPECT_EQ(app.change_toast->text, "Unblocked France");
  EXPECT_EQ(app.undo_label, "Undo unblock");

  // A lower-case entry is not the country's own: the toggle adds the exact code.
  update_blocklist(*app.settings, [](Blocklist& b) { b.countries = {"fr"}; });
  // The toggle looks for the exact code, so "fr" is not removed and "FR" is added after it.
  toggle_country_with_undo(app, "FR");
  EXPECT_EQ(blocklist_snapshot(*app.settings).countries, (std::vector<std::string>{"fr", "FR"}));
}

// Only the first selection switches tabs: Blocked, Isps and WatchAlerts move to Connections, while
// Processes and Log stay. After country_selected_once is set, a selection made from Blocked stays
// on Blocked.
TEST_F(MapData, TheFirstSelectionLeavesTabsThatCannotShowACountry) {
  struct Case {
    MainTab before, after;
  } cases[] = {
      {MainTab::Blocked, MainTab::Connections},
      {MainTab::Isps, MainTab::Connections},
      {MainTab::WatchAlerts, MainTab::Connections},
      {MainTab::Processes, MainTab::Processes},
      {MainTab::Log, MainTab::Log},
  };
  for (const Case& c : cases) {
    app.country_selected_once = false;
    app.current_tab = c.before;
    select_country(app, "FR");
    EXPECT_EQ(app.current_tab, c.after);
    EXPECT_TRUE(app.country_selected_once);
  }
  app.current_tab = MainTab::Blocked;
  select_country(app, "DE");
  EXPECT_EQ(app.current_tab, MainTab::Blocked);
}

// Clicking the selected country again clears the selection, and a click with no country clears it
// too. select_country only ever sets the selection.
TEST_F(MapData, AClickTogglesTheSelectedCountryAndTheSeaDeselects) {
  click_map_country(app, "FR");
  EXPECT_EQ(app.selected_country, "FR");
  click_map_country(app, "DE");
  EXPECT_EQ(app.selected_country, "DE");
  click_map_country(app, "DE");
  EXPECT_FALSE(app.selected_country);
  click_map_country(app, "FR");
  click_map_country(app, std::nullopt);
  EXPECT_FALSE(app.selected_country);
  select_country(app, "FR");
  select_country(app, "FR");  // "Select" never deselects
  EXPECT_EQ(app.selected_country, "FR");
}

}  // namespace
}  // namespace hm
