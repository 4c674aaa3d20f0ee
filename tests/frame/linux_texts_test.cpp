// The window with this system's texts: what names the filtering engine, a program file or the
// logon task says what is there (the firewall, its filters, a program, an autostart entry) where
// the Windows build keeps its own words ("WFP", "exe", "Start with Windows"), which the other
// whole-frame tests check.
#include <gtest/gtest.h>

#include <regex>

#include "../support/frame_helpers.hpp"
#include "../support/temp_dir.hpp"
#include "config/watch_entry.hpp"
#include "dialog_fixture.hpp"
#include "platform/system_texts.hpp"

namespace hm {
namespace {

using test::drew;

// A TabFixture with this system's texts, two watch entries (curl blocking all, wget watched), an
// ssh connection for the Processes tab and 12 filters.
class LinuxTexts : public test::TabFixture {
 protected:
  LinuxTexts() {
    // Members are built before the constructor body, so empty_root already exists here.
    app.platform.texts = system_texts(empty_root.path());
    const UtcTime now = utc.now();
    update_blocklist(*app.settings, [&](Blocklist& b) {
      add_watch_entry(b, "/usr/bin/curl", AppRuleKind::Exe, WatchPolicy::block_all(), now);
      add_watch_entry(b, "/usr/bin/wget", AppRuleKind::Exe, WatchPolicy::watch(), now);
    });
    Connection conn;
    conn.pid = 7;
    conn.exe_path = "/usr/bin/ssh";
    conn.process_name = "ssh";
    conn.country = "DE";
    // Gives the Processes tab an ssh row with its "Watch##watch_ssh" control.
    put_connection(conn);
    app.wfp.status->filter_count = 12;
  }

  // Whatever a frame drew, and the hover text of each control given.
  std::string drawn_and_hovered(MainTab tab, std::initializer_list<const char*> controls) {
    // Shows the tab, draws two frames, then appends the hover text of each control. An empty hover
    // fails the test.
    show_tab(tab);
    std::string all = frame();
    for (const char* control : controls) {
      const std::string hover = test::drawn_while_hovering(*this, control);
      EXPECT_FALSE(hover.empty()) << control;
      all += hover;
    }
    return all;
  }

  test::TempDir empty_root;
};

TEST_F(LinuxTexts, NothingNamesTheWindowsEngineOrItsProgramFiles) {
  std::string all;
  all += drawn_and_hovered(MainTab::Blocked, {"Pause blocking", "Clear filters", "Add program…", "Add folder…"});
  all += drawn_and_hovered(MainTab::WatchAlerts, {"Add program…"});
  all += drawn_and_hovered(MainTab::Processes, {"Watch##watch_ssh"});
  // The clear confirmation and the window listing 3 leftover filters are drawn in one frame.
  app.confirm_clear_all = true;
  app.leftover_count = 3;
  app.show_leftover_rules = true;
  all += frame();
  app.confirm_clear_all = app.show_leftover_rules = false;
  // Settings open, for the "Start at login" control.
  app.show_settings = true;
  all += drawn_and_hovered(MainTab::Connections, {"Start at login"});
  app.show_settings = false;
  // Clicking these controls also checks the status lines they write.
  click("Pause blocking");
  EXPECT_EQ(app.status_line, "Firewall: paused");
  click("Clear filters");
  EXPECT_EQ(app.status_line, "Firewall: cleared");

  // Joined into one line so phrases broken across lines still match.
  const std::string text = test::one_line(all);
  EXPECT_EQ(text.find("WFP"), std::string::npos) << text;
  EXPECT_EQ(text.find("Windows"), std::string::npos) << text;
  // A word boundary on each side: "exe" standing alone or after a dot counts, but not inside a
  // longer word.
  EXPECT_FALSE(std::regex_search(text, std::regex(R"(\bexe\b)"))) << text;
  for (const char* expected : {
           "· 12 filters",
           "Temporarily remove all firewall filters without discarding the blocklist.",
           "Remove every filter of the firewall without touching the blocklist.",
           "Block a program from all outbound traffic (installs as a Watch entry with policy BlockAll).",
           "Block every program inside a folder (installs as a Watch entry with policy BlockAll).",
           "Add a program as a Watch entry (observed; snapshot-based).",
           "Add this program to the watch list (observed; snapshot-based).",
           "program /usr/bin/curl",
           "Dynamic firewall filters will be dropped on the next apply.",
           "Found 3 persistent firewall filter(s) owned by Harrowmark from a previous run.",
           "Start at login",
           "Adds an autostart entry to your desktop session",
       })
    EXPECT_TRUE(drew(text, expected)) << expected;
}

TEST_F(LinuxTexts, TheProgramDialogSaysItListsEveryFile) {
  show_tab(MainTab::Blocked);
  click_dialog_button("Add program…");
  ASSERT_EQ(dialogs->asked().size(), 1u);
  // One Open request with a single "All files" filter whose pattern is empty.
  EXPECT_EQ(dialogs->asked()[0], (FileDialogRequest{FileDialogKind::Open, {{"All files", ""}}, ""}));
}

TEST_F(LinuxTexts, EmptyListsSayHowToAddAProgram) {
  // Both lists start empty.
  update_blocklist(*app.settings, [](Blocklist& b) { b.watch.clear(); });
  EXPECT_TRUE(drew(drawn_and_hovered(MainTab::Blocked, {}),
                   "No app rules yet. Click Add program or Add folder, or create a Watch entry."));
  EXPECT_TRUE(drew(drawn_and_hovered(MainTab::WatchAlerts, {}), "No watch entries. Add a program or folder above."));
}

// While the worker waits for another session's transaction the status text says so, and the
// last message is back once it no longer waits.
TEST_F(LinuxTexts, AChangeKeptWaitingSaysItWaitsForTheService) {
  app.status_line = "Firewall: cleared";
  app.wfp.status->waiting_for_engine = true;
  std::string text = test::one_line(frame());
  EXPECT_NE(text.find("waiting for the engine service"), std::string::npos) << text;
  EXPECT_EQ(text.find("Firewall: cleared"), std::string::npos) << text;
  // Only the drawn text changes: the stored status line stays.
  EXPECT_EQ(app.status_line, "Firewall: cleared");
  app.wfp.status->waiting_for_engine = false;
  text = test::one_line(frame());
  EXPECT_EQ(text.find("waiting for the engine service"), std::string::npos) << text;
  EXPECT_NE(text.find("Firewall: cleared"), std::string::npos) << text;
}

}  // namespace
}  // namespace hm
