// The About window through whole frames: its texts, its links and the data-folder link.
#include <gtest/gtest.h>

#include "../support/app_fixture.hpp"
#include "../support/table_bytes.hpp"
#include "../support/frame_helpers.hpp"
#include "../support/frame_layout.hpp"
#include "../support/recording_launcher.hpp"

namespace hm {
namespace {

using test::drew;

class AboutWindow : public test::AppFixture {
 protected:
  void SetUp() override {
    app.platform.launcher = launcher;
    app.show_about = true;
    run_frame();
  }
  std::shared_ptr<test::RecordingLauncher> launcher = std::make_shared<test::RecordingLauncher>();
};

TEST_F(AboutWindow, DrawsEveryLineInOrder) {
  const std::string drawn = test::one_line(run_frame());
  const std::string expected =
      "About Harrowmark Harrowmark Version 1.0.0 · built 2026-10-17 Country, ISP and app firewall for Windows. "
      "Data folder: " + dir.path().string() +
      " Attributions Lokar data: DB-IP Country Lite and ASN Lite — © db-ip.com, licensed under CC BY 4.0. "
      "DB-IP (CC BY 4.0) AS numbers also from RouteViews and the NRO, licensed under CC BY 4.0. RouteViews NRO Map: Natural Earth 1:110m admin-0 countries (public domain). Natural Earth "
      "Threat feeds: Spamhaus DROP / ASN-DROP and FireHOL level1. Spamhaus FireHOL blocklist-ipsets "
      "Country table build: unknown";
  EXPECT_NE(drawn.find(expected), std::string::npos) << drawn;
  EXPECT_TRUE(drew(test::drawn_while_hovering(*this, dir.path().string()), "Click to open in Explorer"));

  auto tables = std::make_shared<IpTables>();
  tables->country = parse_country_table(test::TableBytes().header("LKXB", "2026-10", 0, 0).span());
  app.tables = tables;
  EXPECT_TRUE(drew(run_frame(), "Country table build: 2026-10"));
}

TEST_F(AboutWindow, LinksOpenWithTheDesktopsOpenerAndOnlyTheCloseButtonCloses) {
  const std::pair<std::string, const char*> links[] = {
      {dir.path().string(), nullptr},
      {"DB-IP (CC BY 4.0)", "https://db-ip.com/"},
      {"RouteViews", "https://www.routeviews.org/routeviews/"},
      {"NRO", "https://www.nro.net/"},
      {"Natural Earth", "https://www.naturalearthdata.com/"},
      {"Spamhaus", "https://www.spamhaus.org/blocklists/do-not-route-or-peer/"},
      {"FireHOL blocklist-ipsets", "https://iplists.firehol.org/"},
  };
  for (const auto& [text, url] : links) {
    launcher->started.clear();
    click(text);
    ASSERT_EQ(launcher->started.size(), 1u) << text;
    EXPECT_EQ(launcher->started[0], (std::vector<std::string>{test::system_opener(), url ? url : dir.path().string()})) << text;
    EXPECT_TRUE(app.show_about);
  }
  EXPECT_NE(test::click_close_button(*this, "About Harrowmark"), "");
  EXPECT_FALSE(app.show_about);
}

// A data folder deep under a long user name (common on Windows) stays inside the window, at the
// smallest window size, beside the label or on lines of its own.
TEST_F(AboutWindow, ALongDataFolderStaysInsideTheWindow) {
  ImGui::GetIO().DisplaySize = ImVec2(960, 600);
  app.platform.data_dir = dir.path() / "someone-with-a-rather-long-user-name" / "AppData" / "Local" / "Programs" /
                          "Harrowmark Firewall";
  for (int i = 0; i < 4; ++i) run_frame();
  std::string all;
  for (const std::string& f : test::layout_faults(ui.traced())) all += f + "\n";
  EXPECT_EQ(all, "");
}

// Where the desktop's opener cannot be started, or tells once it has run that it found no
// program for the folder or address, the status line says so; an opener that did its work
// leaves the status line alone.
TEST_F(AboutWindow, AnOpenerThatFailsIsReportedInTheStatusLine) {
  launcher->start_error = "xdg-open not found on the program search path";
  click(dir.path().string());
  EXPECT_EQ(app.status_line, "Open data folder failed: xdg-open not found on the program search path");
  launcher->start_error.reset();
#ifndef _WIN32
  // Explorer's exit code tells nothing; xdg-open's does.
  app.status_line.clear();
  click("Natural Earth");
  click(dir.path().string());
  EXPECT_EQ(app.status_line, "");
  launcher->end_all(3);
  run_frame();
  EXPECT_EQ(app.status_line, "Open data folder failed: xdg-open found no program to open it with");
  click("Spamhaus");
  launcher->end_all(0);
  app.status_line = "threat feeds: 4 ok, 0 failed";
  run_frame();
  EXPECT_EQ(app.status_line, "threat feeds: 4 ok, 0 failed");
  click("FireHOL blocklist-ipsets");
  launcher->end_all(4);
  run_frame();
  EXPECT_EQ(app.status_line, "Open link failed: the program xdg-open chose failed to open it");
#endif
}

}  // namespace
}  // namespace hm
