// The side panel's tab row and the Connections tab, through whole frames.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../support/frame_helpers.hpp"
#include "app/country_block.hpp"
#include "panel_fixture.hpp"

namespace hm {
namespace {

using namespace std::chrono_literals;
using ConnectionsTab = test::PanelFixture;

// Each test here checks the text of a second frame and drops the first, so the panel has been laid
// out once before anything is read. With an empty table, only the tab row, the filter row and the
// column header are drawn.
TEST_F(ConnectionsTab, AnEmptyTableShowsTheFilterRowAndTheHeaderOnly) {
  run_frame();
  const std::string drawn = run_frame();
  // The tab row and the header each come out as one line of space-separated labels, so these
  // strings also fix the order of the tabs and of the columns.
  EXPECT_TRUE(has(drawn, "Connections Processes Blocked ISPs Log Watch & Alerts")) << drawn;
  EXPECT_TRUE(has(drawn, "Filter:")) << drawn;
  EXPECT_TRUE(has(drawn, "Show closing")) << drawn;
  EXPECT_TRUE(has(drawn, "Process PID Remote Country ISP Proto State Age")) << drawn;
}

TEST_F(ConnectionsTab, RowsShowTheirCellsNewestFirst) {
  // At 61 seconds old, this row's age cell reads 1m01s. The UDP connection below is 0 seconds old,
  // so it is the newer row and is drawn first.
  Connection old = connection("C:\\Apps\\old.exe", "93.184.216.34", "US", 61);
  // The organisation fills the ISP cell, but the AS number is not part of the row's text, as the
  // expected line below shows.
  old.asn = 15133;
  old.org = "Edgecast Inc";
  add_connection(old);
  // A missing country gives a question mark in the Country cell. An IPv6 remote is joined to its
  // port with a colon and no brackets.
  Connection udp = connection("C:\\Apps\\dns.exe", "2001:db8::53", std::nullopt, 0);
  udp.proto = Proto::Udp;
  // With no state, the State cell draws nothing, so the text goes straight from UDP to the age.
  udp.state.reset();
  add_connection(udp);
  run_frame();
  const std::string drawn = run_frame();
  // PID 4242 and port 443 come from the `connection` helper. A row's offset in the frame's text
  // stands for its place in the table.
  const std::size_t newest = drawn.find("dns.exe 4242 2001:db8::53:443 ? UDP 0ms");
  const std::size_t oldest = drawn.find("old.exe 4242 93.184.216.34:443 US Edgecast Inc TCP ESTABLISHED 1m01s");
  EXPECT_NE(newest, std::string::npos) << drawn;
  EXPECT_NE(oldest, std::string::npos) << drawn;
  EXPECT_LT(newest, oldest);
}

// The rows, their order and the status bar's counts are worked out once per change of the
// table, and again after each snapshot; a filter changed between two snapshots applies at once.
TEST_F(ConnectionsTab, RowsAndCountsFollowEverySnapshotAndEveryFilterChange) {
  // alpha is five seconds old and beta one, so once both are in the table beta sorts above alpha.
  const Connection a = connection("C:\\Apps\\alpha.exe", "93.184.216.34", "US", 5);
  const Connection b = connection("C:\\Apps\\beta.exe", "1.1.1.1", "AU", 1);
  // Each snapshot stands for the whole table, so the later snapshot without alpha removes its row.
  monitor_tx.send(ConnSnapshot{{a}});
  run_frame();
  std::string drawn = run_frame();
  EXPECT_TRUE(has(drawn, "alpha.exe")) << drawn;
  // The status bar counts rows and distinct countries.
  EXPECT_TRUE(test::drew(drawn, "connections 1 countries 1")) << drawn;

  // From here one frame per step is enough, since the panel is already laid out.
  monitor_tx.send(ConnSnapshot{{a, b}});
  drawn = run_frame();
  EXPECT_TRUE(test::drew(drawn, "connections 2 countries 2")) << drawn;
  EXPECT_LT(drawn.find("beta.exe 4242"), drawn.find("alpha.exe 4242")) << drawn;

  // The filter is changed on the view's state with no new snapshot, and the very next frame must
  // already show it applied.
  app.connections_view.search_text = "alpha";
  drawn = run_frame();
  EXPECT_TRUE(has(drawn, "alpha.exe 4242")) << drawn;
  EXPECT_FALSE(has(drawn, "beta.exe 4242")) << drawn;

  // This snapshot drops alpha while the alpha filter still hides beta, so the frame shows neither.
  monitor_tx.send(ConnSnapshot{{b}});
  drawn = run_frame();
  EXPECT_FALSE(has(drawn, "alpha.exe 4242")) << drawn;
  // Clearing the filter brings beta back, and the counts now come from the one-row table.
  app.connections_view.search_text.clear();
  drawn = run_frame();
  EXPECT_TRUE(has(drawn, "beta.exe 4242")) << drawn;
  EXPECT_TRUE(test::drew(drawn, "connections 1 countries 1")) << drawn;
}

TEST_F(ConnectionsTab, TheSearchFieldNarrowsTheRowsAndCtrlFFocusesItFromAnotherTab) {
  add_connection(connection("C:\\Apps\\firefox.exe", "93.184.216.34", "US"));
  add_connection(connection("C:\\Apps\\curl.exe", "1.1.1.1", "AU"));
  // Starting on another tab checks that Ctrl+F both switches to Connections and focuses the search
  // field.
  app.current_tab = MainTab::Log;
  run_frame();
  ui.press_key('F', true);
  run_frame();
  EXPECT_EQ(app.current_tab, MainTab::Connections);
  // One frame passes before typing, so the field has taken the focus the shortcut asked for.
  run_frame();
  // Upper-case text still finds the lower-case name, so the match ignores case, while the field
  // keeps the text as typed.
  ui.type_text("FIRE");
  run_frame();
  const std::string drawn = run_frame();
  EXPECT_EQ(app.connections_view.search_text, "FIRE");
  EXPECT_TRUE(has(drawn, "firefox.exe")) << drawn;
  EXPECT_FALSE(has(drawn, "curl.exe")) << drawn;
  // The focus request is a one-shot flag, cleared once the field has taken focus.
  EXPECT_FALSE(app.focus_search);
}

TEST_F(ConnectionsTab, ACountrySelectedOnTheMapNarrowsTheRowsUntilItsChipIsClosed) {
  add_connection(connection("C:\\Apps\\a.exe", "93.184.216.34", "US"));
  add_connection(connection("C:\\Apps\\b.exe", "1.1.1.1", std::nullopt));
  // The selected code is lower case yet matches the row's US, and the chip shows it as stored. The
  // row with no country is hidden.
  app.selected_country = "us";
  run_frame();
  std::string drawn = run_frame();
  EXPECT_TRUE(has(drawn, "country:us")) << drawn;
  EXPECT_TRUE(has(drawn, "a.exe")) << drawn;
  EXPECT_FALSE(has(drawn, "b.exe")) << drawn;

  // Clicking the chip's close button clears the selection at once, before another frame. The next
  // frame shows every row again and no chip.
  drawn = click("x##country_chip");
  EXPECT_FALSE(app.selected_country);
  drawn = run_frame();
  EXPECT_TRUE(has(drawn, "b.exe")) << drawn;
  EXPECT_FALSE(has(drawn, "country:")) << drawn;
}

TEST_F(ConnectionsTab, APinnedExecutableGivesAProcessChipThatUnpins) {
  add_connection(connection("C:\\Apps\\a.exe", "93.184.216.34", "US"));
  add_connection(connection("C:\\Apps\\b.exe", "1.1.1.1", "AU"));
  // The pin matches the connection's path ignoring case. The chip takes its name from the matching
  // row (b.exe), not from the pinned text.
  app.pinned_exe = "c:\\apps\\B.EXE";
  run_frame();
  std::string drawn = run_frame();
  EXPECT_TRUE(has(drawn, "process:b.exe")) << drawn;
  EXPECT_FALSE(has(drawn, "a.exe")) << drawn;

  app.pinned_exe = "D:\\Gone\\idle.exe";  // no connection: its file name, and no rows
  drawn = run_frame();
  EXPECT_TRUE(has(drawn, "process:idle.exe")) << drawn;
  // A pin that matches no connection still narrows the list, so here it hides every row.
  EXPECT_FALSE(has(drawn, "b.exe")) << drawn;

  // Closing the chip clears the pin, and both rows come back.
  click("x##process_chip");
  EXPECT_FALSE(app.pinned_exe);
  drawn = run_frame();
  EXPECT_TRUE(has(drawn, "a.exe")) << drawn;
  EXPECT_TRUE(has(drawn, "b.exe")) << drawn;
}

TEST_F(ConnectionsTab, TheRowUnderThePointerIsTheHoveredExecutable) {
  add_connection(connection("C:\\Apps\\a.exe", "93.184.216.34", "US"));
  run_frame();
  run_frame();
  const auto row = ui.find("##connection_row_0");
  ASSERT_TRUE(row);
  // The pointer goes 5 pixels in from the row's left edge, at its vertical middle. Two frames pass
  // before the hover is read.
  ui.move_mouse(ImVec2(row->min.x + 5, (row->min.y + row->max.y) / 2));
  run_frame();
  run_frame();
  // The hovered value is the row's full executable path, not its process name.
  EXPECT_EQ(app.hovered_exe, "C:\\Apps\\a.exe");
}

// Menu tests share a map that knows only US, named United States, and a filter count of 7, the
// number the block toast quotes. Any other country code is shown by its code.
class ConnectionRowMenu : public test::PanelFixture {
 protected:
  ConnectionRowMenu() {
    MapCountry us;
    us.code = {'U', 'S'};
    us.name = "United States";
    app.world_map = std::make_shared<const std::vector<MapCountry>>(std::vector<MapCountry>{us});
    app.wfp.status->filter_count = 7;
  }
  // Opens the first row's menu and runs the frame that shows it.
  std::string open_menu() {
    run_frame();
    run_frame();
    right_click("##connection_row_0");
    return run_frame();
  }
};

TEST_F(ConnectionRowMenu, BlockCountryAddsItAppliesAndOffersUndo) {
  add_connection(connection("C:\\Apps\\a.exe", "93.184.216.34", "US"));
  const std::string menu = open_menu();
  EXPECT_TRUE(has(menu, "Watch this app (a.exe)")) << menu;
  EXPECT_TRUE(has(menu, "Block country US")) << menu;
  // Draining the commands sent so far lets the count below see only the ones the click sends.
  sent_commands();

  click("Block country US");
  // One click adds US to the rules, writes it to blocklist.json and sends exactly one Apply
  // command.
  EXPECT_EQ(blocklist_snapshot(*app.settings).countries, std::vector<std::string>{"US"});
  EXPECT_TRUE(has(file_text("blocklist.json"), "\"US\""));
  const auto commands = sent_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<WfpCommand::Apply>(commands[0].command));
  ASSERT_TRUE(app.change_toast);
  // The toast names the country from the map and quotes the count set in the constructor.
  EXPECT_EQ(app.change_toast->text, "Blocked United States (7 filters)");
  EXPECT_EQ(app.undo_label, "Undo block United States");
  EXPECT_TRUE(app.last_rule_change);

  run_frame();  // the toast bar shows from its second frame
  // Undo takes US out of the rules again.
  click("Undo block United States");
  EXPECT_TRUE(blocklist_snapshot(*app.settings).countries.empty());

  // A country blocked already stays blocked, and the toast says so again.
  toggle_country_block(*app.settings, "US");
  // A new count checks that the toast reads the count afresh each time.
  app.wfp.status->filter_count = 9;
  open_menu();
  click("Block country US");
  // Blocking again keeps one entry, not two.
  EXPECT_EQ(blocklist_snapshot(*app.settings).countries, std::vector<std::string>{"US"});
  EXPECT_EQ(app.change_toast->text, "Blocked United States (9 filters)");
}

// The toast tells the filters in force before the change, however fast the worker takes it up
// (a worker that answers at once, tried many times, since it races the toast).
TEST_F(ConnectionRowMenu, TheBlockToastCountsTheFiltersBeforeTheApply) {
  std::atomic<bool> stop = false;
  // The worker answers each Apply by raising the count at once, so a toast built after sending the
  // Apply would quote the raised number.
  std::thread worker([&] {
    while (!stop)
      if (auto command = wfp_rx.try_recv(); command && std::holds_alternative<WfpCommand::Apply>(command->command))
        app.wfp.status->filter_count = 16'398;
  });
  // Two hundred tries, stopping at the first failure, give the race many chances to show.
  for (int i = 0; i < 200 && !HasFailure(); ++i) {
    // Each try starts from no blocked countries and a count of 7.
    update_blocklist(*app.settings, [](Blocklist& b) { b.countries.clear(); });
    app.wfp.status->filter_count = 7;
    block_country_with_undo(app, "US");
    EXPECT_EQ(app.change_toast->text, "Blocked United States (7 filters)") << "try " << i;
    while (app.wfp.status->filter_count != 16'398) std::this_thread::yield();  // this try's apply taken up
  }
  // The worker loops until this flag is set, so it must be set before the join or the join never
  // returns.
  stop = true;
  worker.join();
}

TEST_F(ConnectionRowMenu, TheMenuStaysWithItsRowWhenANewerConnectionComes) {
  // first.exe is 10 seconds old, so second.exe, added while the menu is open, takes the top row.
  add_connection(connection("C:\\Apps\\first.exe", "93.184.216.34", "BR", 10));
  EXPECT_TRUE(has(open_menu(), "Watch this app (first.exe)"));
  add_connection(connection("C:\\Apps\\second.exe", "1.1.1.1", "DE"));
  const std::string menu = run_frame();
  EXPECT_TRUE(has(menu, "Watch this app (first.exe)")) << menu;
  // The closing parenthesis keeps this check on the menu item and off second.exe's own row.
  EXPECT_FALSE(has(menu, "second.exe)")) << menu;
  // The block goes to the row the menu was opened on, whose country is BR.
  click("Block country BR");
  EXPECT_EQ(blocklist_snapshot(*app.settings).countries, std::vector<std::string>{"BR"});
}

TEST_F(ConnectionRowMenu, ACodeTheMapDoesNotKnowNamesItself) {
  // XK is not on the map, so the toast and the undo label use the code itself.
  add_connection(connection("C:\\Apps\\a.exe", "93.184.216.34", "XK"));
  open_menu();
  click("Block country XK");
  EXPECT_EQ(app.change_toast->text, "Blocked XK (7 filters)");
  EXPECT_EQ(app.undo_label, "Undo block XK");
}

TEST_F(ConnectionRowMenu, WatchThisAppAddsAWatchEntryEvenTwiceWithoutTouchingUndo) {
  // With no country, the menu offers no block item.
  add_connection(connection("C:\\Apps\\a.exe", "93.184.216.34", std::nullopt));
  const std::string menu = open_menu();
  EXPECT_FALSE(has(menu, "Block country")) << menu;
  sent_commands();
  click("Watch this app (a.exe)");
  Blocklist rules = blocklist_snapshot(*app.settings);
  ASSERT_EQ(rules.watch.size(), 1u);
  EXPECT_EQ(rules.watch[0].path, "C:\\Apps\\a.exe");
  EXPECT_EQ(rules.watch[0].policy, WatchPolicy::watch());
  EXPECT_EQ(app.change_toast->text, "Watching a.exe");
  // Watching sets no undo label, yet it still sends an Apply.
  EXPECT_FALSE(app.undo_label);
  auto commands = sent_commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_TRUE(std::holds_alternative<WfpCommand::Apply>(commands.back().command));

  // Moving the clock on 2 seconds lets the check below tell the second toast from the first.
  mono.advance(2s);
  open_menu();
  click("Watch this app (a.exe)");
  // Watching the same path again adds no entry, but it shows the toast again at the new time and
  // sends another Apply.
  EXPECT_EQ(blocklist_snapshot(*app.settings).watch.size(), 1u);
  EXPECT_EQ(app.change_toast->shown_at, mono.now());
  commands = sent_commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_TRUE(std::holds_alternative<WfpCommand::Apply>(commands.back().command));
}

TEST_F(ConnectionRowMenu, ANameHoldingTwoHashesIsShownWholeAndWatched) {
  // In ImGui labels ## starts the hidden ID part, so a name holding it must still show whole in
  // the menu and be watched by its full path.
  add_connection(connection("C:\\Apps\\a##b.exe", "93.184.216.34", "US"));
  EXPECT_TRUE(has(open_menu(), "Watch this app (a##b.exe)"));
  click("Watch this app (a##b.exe)");
  const Blocklist rules = blocklist_snapshot(*app.settings);
  ASSERT_EQ(rules.watch.size(), 1u);
  EXPECT_EQ(rules.watch[0].path, "C:\\Apps\\a##b.exe");
}

TEST_F(ConnectionRowMenu, RowsWithoutAnOwningExecutableOfferNoWatch) {
  // Neither row has an executable path, so neither menu offers Watch, while both still offer the
  // country block.
  add_connection(connection("(no owner)", "93.184.216.34", "US"));
  add_connection(connection("System", "93.184.216.34", "US"));
  const std::string first = open_menu();
  right_click("##connection_row_1");
  // The list's second element runs the frame that shows the second row's menu.
  for (const std::string& menu : {first, run_frame()}) {
    EXPECT_TRUE(has(menu, "Block country US")) << menu;
    EXPECT_FALSE(has(menu, "Watch this app")) << menu;
  }
}

TEST_F(ConnectionsTab, OnlyTheRowsInViewAreLaidOut) {
  // There are 5000 rows, aged 0 to 4999 seconds, so p0000 is the newest and tops the list, and
  // p4999 comes last.
  std::vector<Connection> rows;
  for (int i = 0; i < 5000; ++i)
    rows.push_back(connection(fmt::format("C:\\Apps\\p{:04}.exe", i), "93.184.216.34", "US", i));
  // All rows go in as one table change, each with a local port of its own.
  add_connections(std::move(rows));
  run_frame();
  const std::string drawn = run_frame();
  EXPECT_TRUE(has(drawn, "p0000.exe")) << drawn;
  EXPECT_TRUE(has(drawn, "p0010.exe")) << drawn;
  EXPECT_FALSE(has(drawn, "p4999.exe"));
  // No widget exists for row 200, because rows out of view are not laid out at all.
  EXPECT_FALSE(ui.has("##connection_row_200"));

  // Scrolled to the end, the last rows show.
  ImGui::SetScrollY(ImGui::FindWindowByName("##side_panel")->DC.ChildWindows.back(), 1e9f);
  const std::string end = run_frame();
  EXPECT_TRUE(has(end, "p4999.exe")) << end;
}

}  // namespace
}  // namespace hm
