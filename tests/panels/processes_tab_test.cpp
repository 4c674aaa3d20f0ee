// The Processes tab and the "Block app (no internet)" window, through whole frames.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "panel_fixture.hpp"

namespace hm {
namespace {

// Every test here starts on the Processes tab, which the constructor selects before any frame is
// drawn.
class ProcessesTab : public test::PanelFixture {
 protected:
  ProcessesTab() { app.current_tab = MainTab::Processes; }
  // Runs two frames and returns the text of the second, so checks read a frame drawn after the
  // toolkit has had a frame to size and place its windows; once the layout is settled, tests call
  // run_frame alone.
  std::string frames() {
    run_frame();
    return run_frame();
  }
};

// Five connections over two programs: b.exe has four, one of them with no country, and a.exe has
// one. a.exe's row must stand above b.exe's although b.exe's connections were added first.
TEST_F(ProcessesTab, OneRowPerProcessWithItsCountsAndCountryGrid) {
  add_connection(connection("C:\\Apps\\b.exe", "93.184.216.34", "US"));
  add_connection(connection("C:\\Apps\\b.exe", "93.184.216.35", "US"));
  add_connection(connection("C:\\Apps\\b.exe", "1.1.1.1", "DE"));
  add_connection(connection("C:\\Apps\\b.exe", "8.8.8.8", std::nullopt));
  add_connection(connection("C:\\Apps\\a.exe", "8.8.4.4", "AU"));
  std::string drawn = frames();
  const std::size_t a = drawn.find("a.exe (1 conns)");
  const std::size_t b = drawn.find("b.exe (4 conns)");
  EXPECT_NE(a, std::string::npos) << drawn;
  EXPECT_NE(b, std::string::npos) << drawn;
  EXPECT_LT(a, b);
  EXPECT_TRUE(has(drawn, "Pin Watch Block app")) << drawn;
  EXPECT_FALSE(has(drawn, "Allow app")) << drawn;  // only in allowlist mode
  EXPECT_TRUE(has(drawn, "b.exe connections")) << drawn;

  click("b.exe connections");
  drawn = run_frame();
  EXPECT_TRUE(has(drawn, "? 1\nDE 1\nUS 2\nC:\\Apps\\b.exe")) << drawn;
}

// Once laid out, a group out of view only takes its room: the list costs per group in view.
TEST_F(ProcessesTab, OnlyTheGroupsInViewAreLaidOut) {
  std::vector<Connection> rows;
  // Zero-padded names make byte order match number order, so p0000 is the first of the 300 groups
  // and p0299 the last.
  for (int i = 0; i < 300; ++i) rows.push_back(connection(fmt::format("C:\\Apps\\p{:04}.exe", i), "1.1.1.1", "DE"));
  add_connections(std::move(rows));
  const std::string drawn = frames();
  EXPECT_TRUE(has(drawn, "p0000.exe (1 conns)")) << drawn;
  EXPECT_FALSE(has(drawn, "p0299.exe (1 conns)"));
  // No widget id is registered for the last row, so that row was never laid out at all, not merely
  // clipped.
  EXPECT_FALSE(ui.has("##process_row_p0299.exe"));

  // Scrolled to the end, the last groups show, where they stood.
  ImGui::SetScrollY(ImGui::FindWindowByName("##side_panel")->DC.ChildWindows.back(), 1e9f);
  // The scroll of 1e9 set above lies past the end of the list, so this frame leaves the list at
  // its bottom.
  const std::string end = run_frame();
  EXPECT_TRUE(has(end, "p0299.exe (1 conns)")) << end;
  EXPECT_FALSE(has(end, "p0000.exe (1 conns)"));
}

TEST_F(ProcessesTab, ASelectedCountryListsOnlyItsProcessesWithTheirCount) {
  add_connection(connection("C:\\Apps\\b.exe", "1.1.1.1", "DE"));
  add_connection(connection("C:\\Apps\\b.exe", "1.1.1.2", "US"));
  add_connection(connection("C:\\Apps\\a.exe", "8.8.4.4", "AU"));
  app.selected_country = "de";
  const std::string drawn = frames();
  EXPECT_TRUE(has(drawn, "b.exe (2 conns) · 1 to de")) << drawn;
  EXPECT_FALSE(has(drawn, "a.exe")) << drawn;
}

TEST_F(ProcessesTab, PinMovesAndUnpinClears) {
  add_connection(connection("C:\\Apps\\a.exe", "8.8.4.4", "AU"));
  add_connection(connection("C:\\Apps\\b.exe", "1.1.1.1", "DE"));
  frames();
  // Pinning stores the full path as seen in traffic, not the file name shown on the row.
  click("Pin##pin_a.exe");
  EXPECT_EQ(app.pinned_exe, "C:\\Apps\\a.exe");
  std::string drawn = run_frame();
  EXPECT_TRUE(has(drawn, "a.exe (1 conns) · pinned")) << drawn;
  click("Pin##pin_b.exe");
  EXPECT_EQ(app.pinned_exe, "C:\\Apps\\b.exe");
  // The button reads Unpin only after a frame has drawn the new pin, so the click waits for this
  // frame.
  run_frame();
  click("Unpin##pin_b.exe");
  EXPECT_FALSE(app.pinned_exe);
}

TEST_F(ProcessesTab, ClickingTheRowPinsAndHoveringItFocusesTheMap) {
  add_connection(connection("C:\\Apps\\a.exe", "8.8.4.4", "AU"));
  frames();
  const auto row = ui.find("##process_row_a.exe");
  ASSERT_TRUE(row);
  const ImVec2 on_row(row->min.x + 40, (row->min.y + row->max.y) / 2);
  ui.move_mouse(on_row);
  run_frame();
  run_frame();
  // Once the pointer has rested on the row for these frames, the hovered program is the row's full
  // path.
  EXPECT_EQ(app.hovered_exe, "C:\\Apps\\a.exe");
  // A click on the row body pins it just as the Pin button does.
  click_at(on_row);
  EXPECT_EQ(app.pinned_exe, "C:\\Apps\\a.exe");
}

// Each rule uses a different letter case from the traffic: a lower-case folder with an upper-case
// name, an upper-case folder, and an upper-case extension. All three rows still match, so program
// paths are compared without regard to case.
TEST_F(ProcessesTab, RulesShowOnTheButtons) {
  add_connection(connection("C:\\Apps\\blocked.exe", "8.8.4.4", "AU"));
  add_connection(connection("C:\\Apps\\watched.exe", "8.8.4.5", "AU"));
  add_connection(connection("C:\\Apps\\allowed.exe", "8.8.4.6", "AU"));
  update_blocklist(*app.settings, [](Blocklist& b) {
    b.blocked_apps.push_back({"c:\\apps\\BLOCKED.exe", {}, {}, AppRuleKind::Exe});
    b.watch.emplace_back().path = "C:\\APPS\\watched.exe";
    b.allowed_apps.push_back("C:\\apps\\allowed.EXE");
  });
  update_config(*app.settings, [](Config& c) { c.allowlist_mode = true; });
  const std::string drawn = frames();
  // A rule changes only its own button: Allowed replaces Allow app, Blocked replaces Block app,
  // and Watching replaces Watch, while the other buttons stay as they were.
  EXPECT_TRUE(has(drawn, "allowed.exe (1 conns) Pin Watch Block app Allowed")) << drawn;
  EXPECT_TRUE(has(drawn, "blocked.exe (1 conns) Pin Watch Blocked Allow app")) << drawn;
  EXPECT_TRUE(has(drawn, "watched.exe (1 conns) Pin Watching Block app Allow app")) << drawn;
}

TEST_F(ProcessesTab, AllowAppListsTheExecutableAndApplies) {
  add_connection(connection("C:\\Apps\\a.exe", "8.8.4.4", "AU"));
  update_config(*app.settings, [](Config& c) { c.allowlist_mode = true; });
  frames();
  // Drains what setup sent, so the count below covers only the click.
  sent_commands();
  click("Allow app##allow_a.exe");
  // The path is stored as seen in traffic, and exactly one Apply goes to the worker, with no
  // change toast.
  EXPECT_EQ(blocklist_snapshot(*app.settings).allowed_apps, std::vector<std::string>{"C:\\Apps\\a.exe"});
  const auto commands = sent_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<WfpCommand::Apply>(commands[0].command));
  EXPECT_TRUE(has(run_frame(), "Allowed"));
  EXPECT_FALSE(app.change_toast);
}

TEST_F(ProcessesTab, WatchAddsAnEntryAndSaysSoKeepingAnUndoOffer) {
  add_connection(connection("C:\\Apps\\a.exe", "8.8.4.4", "AU"));
  app.undo_snapshot = Blocklist{};
  app.undo_label = "Undo block France";
  frames();
  click("Watch##watch_a.exe");
  const Blocklist rules = blocklist_snapshot(*app.settings);
  ASSERT_EQ(rules.watch.size(), 1u);
  EXPECT_EQ(rules.watch[0].policy, WatchPolicy::watch());
  // The toast gives the file name only, and the earlier undo label is left in place, so the next
  // frame shows both side by side.
  EXPECT_EQ(app.change_toast->text, "Watching a.exe");
  EXPECT_EQ(app.undo_label, "Undo block France");
  const std::string drawn = run_frame();
  EXPECT_TRUE(has(drawn, "Pin Watching Block app")) << drawn;
  EXPECT_TRUE(has(drawn, "Watching a.exe Undo block France")) << drawn;
}

// With an empty path the button ids end right after their prefix, and none of the three clicks
// changes any state.
TEST_F(ProcessesTab, AProcessWithoutAPathCannotBePinnedWatchedOrBlocked) {
  add_connection(connection("", "8.8.4.4", "AU"));
  frames();
  click("Pin##pin_");
  click("Watch##watch_");
  click("Block app##block_");
  EXPECT_FALSE(app.pinned_exe);
  EXPECT_FALSE(app.block_app_dialog);
  EXPECT_TRUE(blocklist_snapshot(*app.settings).watch.empty());
}

TEST_F(ProcessesTab, RowsNamingNoExecutableCannotBeWatchedOrBlocked) {
  // These names stand for no executable, so Watch and Block app leave the dialog closed and the
  // watch list empty.
  add_connection(connection("(no owner)", "8.8.4.4", "AU"));
  add_connection(connection("System", "8.8.8.8", "US"));
  add_connection(connection("(unreadable path)", "8.8.8.8", "US"));
  frames();
  for (const char* name : {"(no owner)", "System", "(unreadable path)"}) {
    click(fmt::format("Watch##watch_{}", name));
    click(fmt::format("Block app##block_{}", name));
  }
  EXPECT_FALSE(app.block_app_dialog);
  EXPECT_TRUE(blocklist_snapshot(*app.settings).watch.empty());
}

// Groups that stand for no program (closing sockets, the kernel) come and go with the polls:
// they follow the named groups, so the rows of programs stay under the pointer.
TEST_F(ProcessesTab, GroupsOfNoProgramFollowTheNamedOnesAndMoveNoRow) {
  add_connection(connection("/usr/bin/browser", "1.1.1.1", "DE"));
  add_connection(connection("/usr/bin/updater", "1.1.1.2", "DE"));
  frames();
  // Records where browser's Pin button stood before the two groups of no program arrive. With this
  // path style the row shows the last path component.
  const auto pin = ui.find("Pin##pin_browser");
  ASSERT_TRUE(pin);
  add_connection(connection("(no owner)", "8.8.4.4", "AU"));
  add_connection(connection("System", "8.8.8.8", "US"));
  const std::string drawn = frames();
  const std::size_t browser = drawn.find("browser (1 conns)"), updater = drawn.find("updater (1 conns)");
  const std::size_t no_owner = drawn.find("(no owner) (1 conns)"), system = drawn.find("System (1 conns)");
  ASSERT_NE(no_owner, std::string::npos) << drawn;
  ASSERT_NE(system, std::string::npos) << drawn;
  EXPECT_LT(browser, updater);
  EXPECT_LT(updater, no_owner);
  EXPECT_LT(updater, system);
  const auto pin_now = ui.find("Pin##pin_browser");
  ASSERT_TRUE(pin_now);
  // The Pin button keeps its height on screen, so nothing was inserted above browser, and a click
  // aimed at it still lands on it.
  EXPECT_EQ(pin_now->min.y, pin->min.y);
  click("Pin##pin_browser");
  EXPECT_EQ(app.pinned_exe, "/usr/bin/browser");
}

// The toolkit reads "##" in a label as the start of an id; a name holding it is shown whole.
TEST_F(ProcessesTab, ANameHoldingTwoHashesIsShownWhole) {
  add_connection(connection("C:\\Apps\\a##b.exe", "8.8.4.4", "AU"));
  // The visible label keeps both hashes; clicking it by that text opens the list, and the grid
  // gives the full path unchanged.
  EXPECT_TRUE(has(frames(), "a##b.exe connections"));
  click("a##b.exe connections");
  EXPECT_TRUE(has(run_frame(), "AU 1\nC:\\Apps\\a##b.exe"));
}

TEST_F(ProcessesTab, BlockAppWithoutExceptionsGivesABlockAllEntry) {
  add_connection(connection("C:\\Apps\\a.exe", "8.8.4.4", "AU"));
  frames();
  click("Block app##block_a.exe");
  ASSERT_TRUE(app.block_app_dialog);
  const std::string window = frames();
  EXPECT_TRUE(has(window, "Block app (no internet)")) << window;
  EXPECT_TRUE(has(window, "Exceptions by country (ISO code, e.g. US):")) << window;
  EXPECT_TRUE(has(window, "Exceptions by ASN:")) << window;
  sent_commands();

  // The second argument picks the Block app button inside the dialog window, not the row's button
  // with the same text.
  click("Block app", "Block app (no internet)");
  EXPECT_FALSE(app.block_app_dialog);
  const Blocklist rules = blocklist_snapshot(*app.settings);
  ASSERT_EQ(rules.watch.size(), 1u);
  EXPECT_EQ(rules.watch[0].path, "C:\\Apps\\a.exe");
  // With no exceptions the entry blocks everything. It is saved to blocklist.json under BlockAll
  // and sent as one Apply, and no toast is raised.
  EXPECT_EQ(rules.watch[0].policy, WatchPolicy::block_all());
  EXPECT_TRUE(has(file_text("blocklist.json"), "BlockAll"));
  const auto commands = sent_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<WfpCommand::Apply>(commands[0].command));
  EXPECT_FALSE(app.change_toast);
  EXPECT_TRUE(has(run_frame(), "Pin Watching Blocked")) << run_frame();
}

TEST_F(ProcessesTab, BlockAppWithExceptionsGivesAnAllowOnlyEntry) {
  add_connection(connection("C:\\Apps\\a.exe", "8.8.4.4", "AU"));
  frames();
  click("Block app##block_a.exe");
  frames();
  // The country input is trimmed and upper-cased, so " us " is listed as US.
  type_into("##exception_country", " us ");
  click("Add##country");
  // A leading plus is accepted, so "+13335" becomes 13335. "-5" is not listed, yet the input is
  // cleared anyway, as the check of asn_input below shows.
  type_into("##exception_asn", "+13335");
  click("Add##asn");
  type_into("##exception_asn", "-5");
  click("Add##asn");
  std::string window = run_frame();
  EXPECT_TRUE(has(window, "US x")) << window;
  EXPECT_TRUE(has(window, "13335 x")) << window;
  EXPECT_EQ(app.block_app_dialog->asn_input, "");

  click("Block app", "Block app (no internet)");
  const Blocklist rules = blocklist_snapshot(*app.settings);
  ASSERT_EQ(rules.watch.size(), 1u);
  // With exceptions, the entry becomes allow-only for the listed countries and ASNs, saved under
  // AllowOnly.
  EXPECT_EQ(rules.watch[0].policy, WatchPolicy::allow_only({"US"}, {13335}));
  EXPECT_TRUE(has(file_text("blocklist.json"), "AllowOnly"));
}

TEST_F(ProcessesTab, RemovingAnExceptionAndCancellingWriteNothing) {
  add_connection(connection("C:\\Apps\\a.exe", "8.8.4.4", "AU"));
  frames();
  click("Block app##block_a.exe");
  app.block_app_dialog->exception_countries = {"US", "DE"};
  frames();
  // The index in the id picks the entry: x##country_0 removes US, the first, and leaves DE.
  click("x##country_0");
  EXPECT_EQ(app.block_app_dialog->exception_countries, std::vector<std::string>{"DE"});
  const std::string before = file_text("blocklist.json");
  click("Cancel");
  EXPECT_FALSE(app.block_app_dialog);
  // Cancel closes the dialog and leaves blocklist.json byte for byte as it was, even after an
  // exception was removed.
  EXPECT_EQ(file_text("blocklist.json"), before);
  EXPECT_TRUE(blocklist_snapshot(*app.settings).watch.empty());
}

TEST_F(ProcessesTab, TheTitleBarCloseButtonCancels) {
  app.block_app_dialog.emplace();
  app.block_app_dialog->exe_path = "C:\\Apps\\a.exe";
  app.block_app_dialog->exception_countries = {"US"};
  frames();
  const ImGuiWindow* window = ImGui::FindWindowByName("Block app (no internet)");
  ASSERT_NE(window, nullptr);
  const ImRect title = window->TitleBarRect();
  const float size = ImGui::GetFontSize();
  // The close button is drawn as a square of font size at the right end of the title bar, inset by
  // the frame padding, and this clicks its centre.
  click_at(ImVec2(title.Max.x - ImGui::GetStyle().FramePadding.x - size / 2, title.Min.y + title.GetHeight() / 2));
  EXPECT_FALSE(app.block_app_dialog);
  EXPECT_TRUE(blocklist_snapshot(*app.settings).watch.empty());
}

TEST_F(ProcessesTab, OpeningForAnotherExecutableDropsTheExceptions) {
  add_connection(connection("C:\\Apps\\a.exe", "8.8.4.4", "AU"));
  add_connection(connection("C:\\Apps\\b.exe", "8.8.4.5", "AU"));
  frames();
  click("Block app##block_a.exe");
  app.block_app_dialog->exception_countries = {"US"};
  frames();
  click("Block app##block_b.exe");
  // Opening the dialog for b.exe while it is open for a.exe points it at b.exe and drops a.exe's
  // exceptions.
  EXPECT_EQ(app.block_app_dialog->exe_path, "C:\\Apps\\b.exe");
  EXPECT_TRUE(app.block_app_dialog->exception_countries.empty());
}

}  // namespace
}  // namespace hm
