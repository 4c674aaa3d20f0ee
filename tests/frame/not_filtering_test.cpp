// While the engine filters nothing, no text of the window tells of a block without saying so,
// and the reason stays in view whatever the status line says; once the engine filters (it may
// start while the window runs), the texts are as usual again.
#include <gtest/gtest.h>

#include <cfloat>

#include "../support/frame_helpers.hpp"
#include "../support/map_fixture.hpp"
#include "app/country_block.hpp"
#include "baseline/alert_engine.hpp"
#include "core/utc_time.hpp"
#include "log/event_log.hpp"

namespace hm {
namespace {

using test::drew;

constexpr const char* REASON = "no rights to filter (stand-in engine)";
constexpr const char* LINE =
    "Not filtering: no rights to filter (stand-in engine). The rules are kept, but no connection is blocked.";

class NotFiltering : public test::MapFixture {
 protected:
  NotFiltering() {
    update_blocklist(*app.settings, [](Blocklist& b) { b.countries = {"RU"}; });
    app.wfp.status->filter_count = 107638;
    app.blocked_today = 7;
    add_connection("RU", "curl", "/usr/bin/curl");
    Connection blocked;
    blocked.exe_path = "/usr/bin/curl";
    blocked.process_name = "curl";
    blocked.country = "RU";
    log_connection_event(*app.event_log, blocked, LogEventKind::Block, 0);
    Alert alert;
    alert.ts = utc.now();
    alert.exe_path = "/usr/bin/curl";
    alert.process_name = "curl";
    alert.status = AlertStatus::Blocked;
    record_alert(*app.alert_engine->lock(), alert);
    app.selected_country = "RU";
  }

  // The text of a frame with `tab` open, whose layout has settled.
  std::string drawn_with(MainTab tab) {
    app.current_tab = tab;
    run_frame();
    return run_frame();
  }
};

TEST_F(NotFiltering, EveryTextOfABlockSaysSoAndTheReasonStaysInView) {
  struct Case {
    const char* where;
    MainTab tab;
    std::string filtering;      // drawn while the engine filters
    std::string not_filtering;  // drawn instead while it does not
  };
  const std::string alert_time = format_utc(utc.now(), "%H:%M:%S");
  const Case cases[] = {
      {"pill", MainTab::Connections, "· 107638 WFP filters", "· 107638 WFP filters (none in force)"},
      {"status bar", MainTab::Connections, "blocked today 7", "blocked today (not filtering) 7"},
      {"country card", MainTab::Connections, "7 blocked today Unblock", "7 blocked today (not filtering) Unblock"},
      {"legend", MainTab::Connections, "ISP block", "ISP block\nnothing is filtered"},
      {"alert card", MainTab::WatchAlerts, alert_time + " blocked\n", alert_time + " blocked (not filtering)\n"},
      {"log tab", MainTab::Log, "BLOCK curl", "BLOCK (not filtering) curl"},
  };
  for (const bool filters : {false, true, false}) {
    app.wfp.status->set_not_filtering(filters ? "" : REASON);
    app.status_line = "WFP: paused";  // another status: the reason is not in the status line
    for (const Case& c : cases) {
      const std::string drawn = drawn_with(c.tab);
      const std::string& expected = filters ? c.filtering : c.not_filtering;
      EXPECT_NE(drawn.find(expected), std::string::npos) << c.where << ", filtering: " << filters << "\n" << drawn;
      EXPECT_EQ(drawn.find("(not filtering)") == std::string::npos, filters) << c.where;
      EXPECT_EQ(drawn.find("(none in force)") == std::string::npos, filters) << c.where;
      EXPECT_EQ(drew(drawn, LINE), !filters) << c.where << "\n" << drawn;
    }
    const std::string hover = test::drawn_while_hovering(*this, "##pill");
    EXPECT_EQ(drew(hover, std::string("Click to open the Blocked tab. ") + LINE), !filters) << hover;
    const std::string map_hover = this->hover(label_point("RU"));
    const char* rule = filters ? "[Blocked by country rule: RU] · curl" : "[Blocked by country rule: RU (not filtering)] · curl";
    EXPECT_TRUE(drew(map_hover, rule)) << "map hover, filtering: " << filters << "\n" << map_hover;
    ui.move_mouse(ImVec2(-FLT_MAX, -FLT_MAX));
  }
}

TEST_F(NotFiltering, TheToastOfABlockedCountrySaysNothingIsBlocked) {
  app.wfp.status->set_not_filtering(REASON);
  block_country_with_undo(app, "JP");
  EXPECT_EQ(app.change_toast->text, "Blocked Japan (107638 filters) — not filtering, nothing is blocked");
  run_frame();
  EXPECT_TRUE(drew(run_frame(), "Blocked Japan (107638 filters) — not filtering, nothing is blocked Undo block Japan"));

  app.wfp.status->set_not_filtering("");
  block_country_with_undo(app, "DE");
  EXPECT_EQ(app.change_toast->text, "Blocked Germany (107638 filters)");
}

// An engine whose tables another program keeps changing still refuses some connections: no
// text says that nothing is blocked.
TEST_F(NotFiltering, WhileOnlySomeFiltersAreInForceTheTextsSayConnectionsMayGetThrough) {
  app.wfp.status->set_not_filtering("another program keeps changing the filter tables", true);
  app.status_line = "WFP: paused";
  const std::string drawn = drawn_with(MainTab::Connections);
  for (const char* said :
       {"Not filtering: another program keeps changing the filter tables. The rules are kept, but connections may "
        "get through.",
        "· 107638 WFP filters (not all in force)", "not all is filtered", "blocked today (not filtering) 7"})
    EXPECT_TRUE(drew(drawn, said)) << said << "\n" << drawn;
  for (const char* false_claim : {"no connection is blocked", "(none in force)", "nothing is filtered"})
    EXPECT_FALSE(drew(drawn, false_claim)) << false_claim;
  block_country_with_undo(app, "JP");
  EXPECT_EQ(app.change_toast->text, "Blocked Japan (107638 filters) — not filtering, connections may get through");
}

}  // namespace
}  // namespace hm
