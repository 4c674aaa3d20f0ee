// The "Import blocklist" window through whole frames: its previews, merging, replacing,
// cancelling and closing, and undo of an import.
#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <filesystem>
#include <fstream>

#include "app/blocklist_import.hpp"
#include "dialog_fixture.hpp"

namespace hm {
namespace {

using namespace std::chrono_literals;

class ImportWindow : public test::DialogFixture {
 protected:
  // Changes the rules through update_blocklist on the settings, so each test starts its import
  // from a known rule set.
  void set_rules(const std::function<void(Blocklist&)>& change) { update_blocklist(*app.settings, change); }
  Blocklist rules() const { return blocklist_snapshot(*app.settings); }

  // The file is chosen with "Import…" on the "Blocked" tab; the window shows from the next frame.
  std::string import_file(const std::string& content) {
    // One frame on the Blocked tab must be drawn first: click_dialog_button asserts that the
    // "Import…" control exists before clicking it.
    app.current_tab = MainTab::Blocked;
    run_frame();
    // The file is rewritten on each call, so a second import in the same test reads its own
    // content.
    std::ofstream(dir.path() / "shared.json") << content;
    dialogs->choose((dir.path() / "shared.json").string());
    click_dialog_button("Import…");
    return run_frame();
  }

  // Presses the window's close button in its title bar.
  void close_window() {
    // Aims at the middle of the close button at the right end of the title bar. With
    // FramePadding.x 4 and a font size of 13, a title bar ending at x 500 gives x = 500 - 4 - 6.5
    // = 489.5.
    ImGuiWindow* window = ImGui::FindWindowByName("Import blocklist");
    ASSERT_NE(window, nullptr);
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImRect title = window->TitleBarRect();
    const float size = ImGui::GetFontSize();
    ui.move_mouse(ImVec2(title.Max.x - style.FramePadding.x - size / 2, title.Min.y + style.FramePadding.y + size / 2));
    // Three frames: the mouse is over the button first, then pressed, then released. The click
    // only completes on the release frame.
    run_frame();
    ImGui::GetIO().MouseDown[0] = true;
    run_frame();
    ImGui::GetIO().MouseDown[0] = false;
    run_frame();
  }
};

TEST_F(ImportWindow, ThePreviewsSayWhatEachChoiceWouldChange) {
  set_rules([](Blocklist& b) {
    b.countries = {"US", "CN"};
    b.asns = {3320};
  });
  // Against the rules US, CN and ASN 3320, "us" matches US whatever its case and its repeat
  // collapses. Merge therefore adds only DE and one allowed app. Replace adds DE, drops CN and ASN
  // 3320, and adds the allowed app.
  const std::string drawn = import_file(R"({"countries": ["us", "us", "DE"], "allowed_apps": ["C:\\x.exe"]})");
  EXPECT_NE(drawn.find((dir.path() / "shared.json").string()), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("Merge would change: +1 countries, +1 allowed\n"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("Replace would change: +1 countries, -1 countries, -1 ASNs, +1 allowed\n"), std::string::npos);
  // The three buttons are drawn on one line in this order.
  EXPECT_NE(drawn.find("Merge Replace Cancel"), std::string::npos);

  // Computed once for the file: frames that change no rule keep it (the file's rules are
  // changed behind the window's back here to show that).
  app.pending_import->blocklist.asns = {1, 2, 3};
  // Had the preview been worked out again, the three ASNs planted in the pending file would show
  // up here.
  EXPECT_NE(run_frame().find("Merge would change: +1 countries, +1 allowed\n"), std::string::npos);

  // Computed again from the rule set as it is now when that changes.
  set_rules([](Blocklist& b) { b.countries.push_back("DE"); });
  // With DE now in the rules, merge no longer adds a country and the planted ASNs appear. The
  // preview is worked out again from the pending file as it now is.
  EXPECT_NE(run_frame().find("Merge would change: +3 ASNs, +1 allowed\n"), std::string::npos);
  // US, CN and DE: showing a preview applies nothing.
  EXPECT_EQ(rules().countries.size(), 3u);
}

TEST_F(ImportWindow, MergeAddsACodeGivenInTwoCasesOnceAndUndoRestoresTheFileExactly) {
  set_rules([](Blocklist& b) {
    b.countries = {"FR"};
    b.asns = {3320};
  });
  // Kept to compare byte for byte after the undo.
  const std::string before = file_text("blocklist.json");
  // "de" and "DE" become one entry stored as "DE", and "fr" matches the FR already there.
  import_file(R"({"countries": ["de", "DE", "fr"], "asns": [3320, 15169]})");
  // Emptied here so the later call sees only what Merge sent.
  sent_commands();
  click("Merge");
  EXPECT_FALSE(app.pending_import);
  EXPECT_EQ(rules().countries, (std::vector<std::string>{"FR", "DE"}));
  EXPECT_EQ(rules().asns, (std::vector<std::uint32_t>{3320, 15169}));
  EXPECT_EQ(app.change_toast->text, "Blocklist merged");
  const auto commands = sent_commands();
  ASSERT_GE(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<WfpCommand::Apply>(commands.back().command));
  // The window is gone, so its preview is no longer drawn.
  EXPECT_EQ(run_frame().find("Merge would change"), std::string::npos);

  // One millisecond short of six seconds, the undo control is still there to be clicked.
  mono.advance(5999ms);
  run_frame();
  click("Undo import (merge)");
  EXPECT_EQ(file_text("blocklist.json"), before);
}

TEST_F(ImportWindow, MergeTakesApplicationsAndAllowedAppsButNoWatchEntries) {
  set_rules([&](Blocklist& b) {
    b.blocked_apps.push_back({"C:\\A\\x.exe", {"de"}, {1}, AppRuleKind::Exe});
    b.allowed_apps = {"C:\\Tools\\ok.exe"};
    WatchEntry kept;
    kept.id = 2;
    kept.path = "C:\\kept.exe";
    b.watch.push_back(kept);
    b.watch_next_id = 2;
  });
  // The first app differs from the stored one only in case and kind; the file also carries a feed
  // and its own watch entry and next id.
  import_file(R"({
    "blocked_apps": [{"exe_path": "c:\\a\\X.EXE", "exceptions_cc": ["DE", "fr"], "exceptions_asn": [1, 2], "kind": "Folder"},
                     {"exe_path": "C:\\B\\y.exe"}],
    "allowed_apps": ["c:\\tools\\OK.exe", "C:\\New\\n.exe"],
    "feeds": [{"name": "FireHOL level1", "enabled": true}],
    "watch": [{"id": 7, "path": "C:\\imported.exe"}],
    "watch_next_id": 7})");
  click("Merge");
  const Blocklist merged = rules();
  ASSERT_EQ(merged.blocked_apps.size(), 2u);
  // Matched without regard to case: the stored path and kind stay. The exceptions are joined, so
  // "DE" matches "de", "fr" is added, and the ASNs become 1 and 2.
  EXPECT_EQ(merged.blocked_apps[0], (AppBlock{"C:\\A\\x.exe", {"de", "fr"}, {1, 2}, AppRuleKind::Exe}));
  EXPECT_EQ(merged.blocked_apps[1], (AppBlock{"C:\\B\\y.exe", {}, {}, AppRuleKind::Exe}));
  // "c:\\tools\\OK.exe" matches the stored entry, so only the new path is added.
  EXPECT_EQ(merged.allowed_apps, (std::vector<std::string>{"C:\\Tools\\ok.exe", "C:\\New\\n.exe"}));
  // Merge takes no feeds and none of the file's watch entries or its next id.
  EXPECT_TRUE(merged.feeds.empty());
  ASSERT_EQ(merged.watch.size(), 1u);
  EXPECT_EQ(merged.watch[0].path, "C:\\kept.exe");
  EXPECT_EQ(merged.watch_next_id, 2u);
}

TEST_F(ImportWindow, MergingTheRuleSetItselfChangesNothingYetCanBeUndone) {
  set_rules([](Blocklist& b) { b.countries = {"DE"}; });
  // Importing the saved blocklist.json itself.
  const std::string drawn = import_file(file_text("blocklist.json"));
  EXPECT_NE(drawn.find("Merge would change: no changes"), std::string::npos);
  EXPECT_NE(drawn.find("Replace would change: no changes"), std::string::npos);
  click("Merge");
  EXPECT_EQ(rules().countries, std::vector<std::string>{"DE"});
  EXPECT_EQ(app.change_toast->text, "Blocklist merged");
  // An undo is still offered although the merge changed nothing.
  EXPECT_EQ(app.undo_label, "Undo import (merge)");
}

TEST_F(ImportWindow, ReplaceTakesTheFileAsItIs) {
  set_rules([](Blocklist& b) {
    b.countries = {"FR"};
    b.feeds = {{"Spamhaus DROP v4", true}};
  });
  import_file(R"({"countries": ["de"], "watch": [{"id": 7, "path": "C:\\imported.exe"}], "watch_next_id": 7})");
  click("Replace");
  const Blocklist replaced = rules();
  // Replace keeps the file's own spelling: "de" stays lower case.
  EXPECT_EQ(replaced.countries, std::vector<std::string>{"de"});
  // The file has no feeds, so the stored feed is gone. The watch entry and next id come from the
  // file.
  EXPECT_TRUE(replaced.feeds.empty());
  ASSERT_EQ(replaced.watch.size(), 1u);
  EXPECT_EQ(replaced.watch[0].id, 7u);
  EXPECT_EQ(replaced.watch_next_id, 7u);
  EXPECT_EQ(app.change_toast->text, "Blocklist replaced");
  EXPECT_EQ(app.undo_label, "Undo import (replace)");
}

TEST_F(ImportWindow, CancellingOrClosingDropsTheFileWithoutATrace) {
  set_rules([](Blocklist& b) { b.countries = {"FR"}; });
  const std::string before = file_text("blocklist.json");
  import_file(R"({"countries": ["DE"]})");
  click("Cancel");
  EXPECT_FALSE(app.pending_import);

  // The cancelled window leaves nothing pending, so the same file can be imported again at once.
  import_file(R"({"countries": ["DE"]})");
  close_window();
  EXPECT_FALSE(app.pending_import);
  EXPECT_EQ(file_text("blocklist.json"), before);
  // Neither way leaves an undo snapshot or a toast.
  EXPECT_FALSE(app.undo_snapshot);
  EXPECT_FALSE(app.change_toast);
}

}  // namespace
}  // namespace hm
