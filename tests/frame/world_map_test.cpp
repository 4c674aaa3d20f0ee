// The world map in whole frames: pointing, clicking, the wheel and drags over the real map,
// the cards, the context menu, and what the frame draws.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "../support/frame_helpers.hpp"
#include "../support/frame_layout.hpp"
#include "../support/map_fixture.hpp"
#include "ui/map/world_map_view.hpp"

namespace hm {
namespace {

using namespace std::chrono_literals;
using WorldMap = test::MapFixture;

// True when the text occurs anywhere in the frame's captured text.
bool has(const std::string& drawn, std::string_view text) { return drawn.find(text) != std::string::npos; }

TEST_F(WorldMap, HoveringACountryWithConnectionsShowsItsLine) {
  // Four connections from Brazil give the hover line more names than it shows. The ", …" ending
  // the row marks the list as cut.
  for (const char* name : {"a.exe", "b.exe", "c.exe", "d.exe"}) add_connection("BR", name);
  run_frame();
  // hover returns the text drawn with the pointer at the given point.
  const std::string drawn = hover(label_point("BR"));
  EXPECT_EQ(app.map_view.hovered, "BR");
  // The capture joins pieces of a row with one blank.
  EXPECT_TRUE(has(drawn, "Brazil (BR) 4 connections · ")) << drawn;
  EXPECT_TRUE(has(drawn, ".exe, …\n")) << drawn;

  // map_point takes longitude then latitude; -30, 0 lies in open sea, where no country is hovered.
  const std::string over_sea = hover(map_point(-30, 0));
  EXPECT_FALSE(app.map_view.hovered);
  EXPECT_FALSE(has(over_sea, "Brazil (BR)"));
}

// However long the line and wherever the pointer, the hover text is drawn whole inside the map:
// on the pointer's other side near the right and bottom edges, wrapped where the map is narrower.
TEST_F(WorldMap, TheHoverTextStaysWholeInsideTheMap) {
  // The country rule and the not-filtering status both add text to Russia's hover line, making it
  // long enough to need wrapping.
  update_blocklist(*app.settings, [](Blocklist& b) { b.countries = {"RU"}; });
  app.wfp.status->set_not_filtering("no rights to filter (stand-in engine)");
  for (const char* name : {"thunderbird-bin", "very-long-updater-name", "firefox-esr", "curl"})
    add_connection("RU", name);
  // The second display is narrower, so the same line has to wrap inside a smaller map.
  for (const ImVec2 display : {ImVec2(1600, 1000), ImVec2(960, 600)}) {
    ImGui::GetIO().DisplaySize = display;
    run_frame();
    // The map's screen rectangle as laid out by the last frame.
    const MapRect map = app.map_view.cache_rect;
    const ImRect map_rect(map.min_x, map.min_y, map.max_x, map.max_y);
    // Russia's east near the map's right edge, and its west.
    for (const ImVec2 at : {map_point(160, 65), map_point(40, 60)}) {
      const std::string where = fmt::format("{:.0f}x{:.0f} at ({:.0f}, {:.0f})", display.x, display.y, at.x, at.y);
      const std::string drawn = hover(at);
      ASSERT_EQ(app.map_view.hovered, "RU") << where;
      EXPECT_TRUE(test::drew(drawn, "(RU) 4 connections [Blocked by country rule: RU (not filtering)] · ")) << where;
      EXPECT_TRUE(test::drew(drawn, ", …")) << where << "\n" << drawn;
      std::vector<std::string> faults;
      // drawn_words reports each drawn word with its window and rectangle; faults gathers the
      // problems it reports as text.
      for (const auto& word : test::drawn_words(faults)) {
        // Only the map's panel is checked; the words of the other panels lie outside the map by
        // design.
        if (word.window != "##central_panel") continue;
        EXPECT_TRUE(test::layout_detail::inside(word.rect, map_rect)) << where << ": " << word.text;
      }
      for (const std::string& fault : faults)
        if (fault.find("##central_panel") != std::string::npos) ADD_FAILURE() << where << ": " << fault;
    }
  }
}

TEST_F(WorldMap, TheLegendNamesItsColours) {
  const std::string drawn = run_frame();
  for (const char* row : {"home country", "active remote", "blocked country", "ISP block"})
    EXPECT_TRUE(has(drawn, row)) << row;
}

TEST_F(WorldMap, BlockingFromTheCardSavesAppliesAndUndoes) {
  // The filter count appears in the block toast as "(5 filters)", and blocked_today appears on the
  // country card.
  app.wfp.status->filter_count = 5;
  add_connection("BR", "a.exe");
  app.blocked_today = 3;
  run_frame();
  std::string drawn = click_at(label_point("BR"));
  EXPECT_EQ(app.selected_country, "BR");
  drawn = run_frame();
  EXPECT_TRUE(has(drawn, "Brazil (BR) · 1 apps · 1 connections · 3 blocked today Block country x")) << drawn;
  // Takes the commands sent so far, so the call after the click returns only the click's command.
  sent_commands();

  drawn = click("Block country");
  // The blocklist file already names Brazil, and one Apply command went to the filtering engine.
  EXPECT_NE(file_text("blocklist.json").find("\"BR\""), std::string::npos);
  const auto commands = sent_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<WfpCommand::Apply>(commands[0].command));
  drawn = run_frame();
  EXPECT_TRUE(has(drawn, "Unblock x")) << drawn;
  EXPECT_TRUE(has(drawn, "Blocked Brazil (5 filters) Undo block")) << drawn;

  // The undo still works five seconds after the block.
  mono.advance(5s);
  click("Undo block");
  EXPECT_EQ(file_text("blocklist.json").find("\"BR\""), std::string::npos);
  EXPECT_TRUE(blocklist_snapshot(*app.settings).countries.empty());
}

TEST_F(WorldMap, TheCardsCloseButtonDeselectsAndTheProcessCardMovesUp) {
  // The pinned executable gets a process card below the country card.
  add_connection("BR", "a.exe", "C:\\Apps\\a.exe");
  app.pinned_exe = "C:\\Apps\\a.exe";
  run_frame();
  click_at(label_point("BR"));
  run_frame();
  ASSERT_TRUE(ui.has("Unpin"));
  const float below = ui.find("Unpin")->min.y;
  click("x");
  EXPECT_FALSE(app.selected_country);
  const std::string drawn = run_frame();
  ASSERT_TRUE(ui.has("Unpin"));
  // Closing the country card moves the process card up by 50.
  EXPECT_FLOAT_EQ(ui.find("Unpin")->min.y, below - 50);
  EXPECT_TRUE(has(drawn, "a.exe · 1 connections · countries: BR Block app Unpin")) << drawn;
}

TEST_F(WorldMap, ClicksSelectDeselectAndLeaveTheBlockedTabOnce) {
  app.current_tab = MainTab::Blocked;
  run_frame();
  // Selecting from the Blocked tab switches to Connections.
  click_at(label_point("FR"));
  EXPECT_EQ(app.selected_country, "FR");
  EXPECT_EQ(app.current_tab, MainTab::Connections);
  click_at(label_point("FR"));
  EXPECT_FALSE(app.selected_country);
  app.current_tab = MainTab::Blocked;
  // Only the first selection left the Blocked tab; this one keeps it.
  click_at(label_point("DE"));
  EXPECT_EQ(app.selected_country, "DE");
  EXPECT_EQ(app.current_tab, MainTab::Blocked);
  click_at(map_point(-30, 0));
  EXPECT_FALSE(app.selected_country);
}

TEST_F(WorldMap, TheContextMenuActsOnTheCountryItOpenedOn) {
  update_blocklist(*app.settings, [](Blocklist& b) { b.countries = {"FR"}; });
  run_frame();
  // Blocked France opens a menu offering Unblock.
  click_at(label_point("FR"), ImGuiMouseButton_Right);
  std::string drawn = run_frame();
  EXPECT_TRUE(has(drawn, "Unblock France\nBlock for app…\nSelect")) << drawn;

  // The pointer passes over Germany on its way to the menu: the menu stays France's.
  ui.move_mouse(label_point("DE"));
  run_frame();
  drawn = click("Unblock France");
  EXPECT_TRUE(blocklist_snapshot(*app.settings).countries.empty());
  EXPECT_EQ(app.change_toast->text, "Unblocked France");
  EXPECT_EQ(app.undo_label, "Undo unblock");
  run_frame();
  // Acting on a menu row closes the menu.
  EXPECT_FALSE(ui.has("Select"));

  click_at(label_point("DE"), ImGuiMouseButton_Right);
  run_frame();
  // Germany is not blocked, so its menu offers Block.
  EXPECT_TRUE(ui.has("Block Germany"));
  click("Select");
  EXPECT_EQ(app.selected_country, "DE");

  // Over the sea the menu does not open.
  click_at(map_point(-30, 0), ImGuiMouseButton_Right);
  run_frame();
  EXPECT_FALSE(ui.has("Select"));
}

TEST_F(WorldMap, EscapeClosesTheContextMenuAndClearsTheSelection) {
  run_frame();
  click_at(label_point("FR"));
  click_at(label_point("DE"), ImGuiMouseButton_Right);
  run_frame();
  ASSERT_TRUE(ui.has("Block Germany"));
  ui.press_key(test::KEY_ESCAPE);
  run_frame();
  run_frame();
  // The Escape press closed the menu and also cleared France's selection.
  EXPECT_FALSE(ui.has("Block Germany"));
  EXPECT_FALSE(app.selected_country);
}

TEST_F(WorldMap, TheWheelZoomsOnlyOverTheMapAndDraggingPans) {
  run_frame();
  const MapRect rect = app.map_view.cache_rect;
  // 50 pixels right of the map is the side panel, where the wheel must not zoom.
  ui.move_mouse(ImVec2(rect.max_x + 50, (rect.min_y + rect.max_y) / 2));  // over the side panel
  ImGui::GetIO().MouseWheel = 1;
  run_frame();
  EXPECT_EQ(app.map_view.zoom, 1);

  ui.move_mouse(ImVec2((rect.min_x + rect.max_x) / 2, (rect.min_y + rect.max_y) / 2));
  // One frame with the pointer over the map before the wheel turns.
  run_frame();
  ImGui::GetIO().MouseWheel = 1;
  run_frame();
  EXPECT_GT(app.map_view.zoom, 1);
  // One wheel notch zooms in, but by no more than twice.
  EXPECT_LE(app.map_view.zoom, 2);
  // cache_zoom is the zoom of the cached projection; it changed with the zoom.
  EXPECT_NE(app.map_view.cache_zoom, 1);  // the projection followed

  const float lon = app.map_view.center_lon, lat = app.map_view.center_lat;
  ImGuiIO& io = ImGui::GetIO();
  // Presses in the middle of the map, then moves 20 left and 10 down per frame, 100 left and 50
  // down in all.
  io.MouseDown[0] = true;
  run_frame();
  for (int i = 1; i <= 5; ++i) {
    ui.move_mouse(ImVec2((rect.min_x + rect.max_x) / 2 - 20 * i, (rect.min_y + rect.max_y) / 2 + 10 * i));
    run_frame();
  }
  io.MouseDown[0] = false;
  run_frame();
  EXPECT_GT(app.map_view.center_lon, lon);  // dragged west: the view moves east
  EXPECT_GT(app.map_view.center_lat, lat);  // dragged down: the view moves north
  EXPECT_FALSE(app.selected_country);       // a drag is not a click
}

TEST_F(WorldMap, ResetViewRestoresTheStartAndKeepsTheSelection) {
  app.map_view.zoom = 6;
  app.map_view.center_lon = 40;
  app.selected_country = "FR";
  const auto status_bar = [&] {
    ImGui::Begin("status");
    reset_view_button(app.map_view);
    ImGui::End();
  };
  // The button is drawn alone in a window of its own.
  ui.frame(status_bar);
  ui.click("Reset view", status_bar);
  // The start view is zoom 1, centred on longitude 0 and latitude 20.
  EXPECT_EQ(app.map_view.zoom, 1);
  EXPECT_EQ(app.map_view.center_lon, 0);
  EXPECT_EQ(app.map_view.center_lat, 20);
  EXPECT_EQ(app.selected_country, "FR");
}

TEST_F(WorldMap, FramesComeSoonOnlyWhileAPulseRuns) {
  add_connection("BR", "a.exe", "C:\\Apps\\a.exe");
  // The second frame shows the layout of the first.
  run_frame();  // the first layout, shown by the next frame at once
  run_frame();
  // 500 ms between frames while nothing moves.
  EXPECT_EQ(shell.last_repaint, 500ms);
  app.selected_country = "IT";  // selected, no connections: no pulse
  run_frame();
  EXPECT_EQ(shell.last_repaint, 500ms);
  // A lower-case code still matches Brazil's connections and starts the pulse.
  app.selected_country = "br";
  run_frame();
  EXPECT_EQ(shell.last_repaint, MAP_ANIMATION_REPAINT_MS);
  app.selected_country.reset();
  // A pinned executable with connections pulses too.
  app.pinned_exe = "C:\\Apps\\a.exe";
  run_frame();
  EXPECT_EQ(shell.last_repaint, MAP_ANIMATION_REPAINT_MS);
}

TEST_F(WorldMap, TheProcessCardOpensTheBlockAppWindowAndPins) {
  add_connection("BR", "a.exe", "C:\\Apps\\a.exe");
  run_frame();
  // No process card, and so no Pin button, until an executable is pinned.
  EXPECT_FALSE(ui.has("Pin"));
  app.pinned_exe = "C:\\Apps\\a.exe";
  run_frame();
  click("Block app");
  ASSERT_TRUE(app.block_app_dialog);
  EXPECT_EQ(app.block_app_dialog->exe_path, "C:\\Apps\\a.exe");
  // Opened from the process card, the dialog has no exception countries.
  EXPECT_TRUE(app.block_app_dialog->exception_countries.empty());
  click("Unpin");
  EXPECT_FALSE(app.pinned_exe);
}

// A pointer on a card is on no country: the country under the card gets no hover text, and a
// click on the card's texts neither selects it nor clears the selection.
TEST_F(WorldMap, ACardHidesTheCountryUnderIt) {
  add_connection("BR", "python3.11", "/usr/bin/python3.11");
  app.selected_country = "FR";
  run_frame();
  // The close button "x" marks the height of the card's title.
  run_frame();  // the bars around the map have their heights
  const auto close = ui.find("x");
  ASSERT_TRUE(close);
  // The view moved so that Brazil lies under the card's title.
  const ImVec2 on_title(app.map_view.cache_rect.min_x + 40, (close->min.y + close->max.y) / 2);
  const ImVec2 brazil = label_point("BR");
  // The map's width spans 360 degrees of longitude and its height 180 degrees of latitude, so
  // pixels convert to degrees. With a 1000-pixel-wide map and Brazil 200 pixels right of the
  // title, the centre moves 72 degrees east. Latitude is subtracted because screen y grows
  // downward.
  app.map_view.center_lon += (brazil.x - on_title.x) * 360 / app.map_view.cache_rect.width();
  app.map_view.center_lat -= (brazil.y - on_title.y) * 180 / app.map_view.cache_rect.height();
  run_frame();
  ASSERT_NEAR(label_point("BR").x, on_title.x, 1);
  ASSERT_NEAR(label_point("BR").y, on_title.y, 1);

  // Also in the first frame on the card, which the map's interaction still takes as its own.
  ui.move_mouse(on_title);
  std::string drawn = run_frame();
  EXPECT_FALSE(has(drawn, "Brazil (BR)")) << drawn;
  drawn = run_frame();
  EXPECT_FALSE(app.map_view.hovered);
  EXPECT_FALSE(has(drawn, "Brazil (BR)")) << drawn;
  // A click on the card keeps France selected.
  click_at(on_title);
  EXPECT_EQ(app.selected_country, "FR");

  // Just below the card, Brazil is hovered and named.
  drawn = hover(ImVec2(on_title.x, on_title.y + 40));
  EXPECT_EQ(app.map_view.hovered, "BR");
  EXPECT_TRUE(has(drawn, "Brazil (BR)")) << drawn;
}

// The hover text breaks between words only, however narrow the map.
TEST_F(WorldMap, TheHoverTextBreaksBetweenWordsOnly) {
  // Long names for Germany on a small display, zoomed 4 times on Germany.
  for (const char* name : {"python3.11", "thunderbird-bin", "firefox-esr", "curl"}) add_connection("DE", name);
  ImGui::GetIO().DisplaySize = ImVec2(960, 600);
  app.map_view.zoom = 4;
  app.map_view.center_lon = 10;
  app.map_view.center_lat = 51;
  int hovered = 0;
  // Widening the side panel in steps of 5 narrows the map over 45 widths.
  for (float side = 560; side <= 780; side += 5) {
    app.layout.side_width = side;
    run_frame();
    ui.move_mouse(label_point("DE"));
    run_frame();
    run_frame();
    // Widths where Germany's label point is not under the pointer are skipped.
    if (app.map_view.hovered != "DE") continue;
    ++hovered;
    std::vector<std::string> words;
    for (const auto& word : ui.drawn_words("##central_panel")) words.push_back(word.text);
    // Each name stays whole, with its comma.
    EXPECT_NE(std::ranges::find(words, "python3.11,"), words.end()) << side;
    EXPECT_NE(std::ranges::find(words, "thunderbird-bin,"), words.end()) << side;
  }
  // More than 20 of the 45 widths must be hovered, so the checks above really ran.
  EXPECT_GT(hovered, 20);
}

// Which alerts draw a dashed arc, and where every arc starts: at the home country's label point,
// or where longitude 0 and latitude 0 lie when no country of the map is the home country, with
// the home marker there.
TEST_F(WorldMap, AlertArcsAndWhereArcsStart) {
  struct Shown {
    AlertStatus status;
    std::optional<std::string> country;
  };
  // repeated and then build the long alert lists used to test where scanning stops.
  auto repeated = [](std::size_t n, Shown shown) { return std::vector<Shown>(n, shown); };
  auto then = [](std::vector<Shown> first, Shown last) {
    first.push_back(last);
    return first;
  };
  const Shown open_us{AlertStatus::Open, "US"};
  // Alerts are newest first, and only the first 50 are scanned: in the 50th-alert case AU sits at
  // index 49 and gets an arc, and one index later it gets none.
  struct Case {
    const char* what;
    std::string home;
    std::vector<Shown> alerts;  // newest first
    std::vector<std::string> arcs;
    std::optional<std::string> start;  // none: longitude 0, latitude 0
  } cases[] = {
      {"open and blocked alerts", "", {{AlertStatus::Open, "DE"}, {AlertStatus::Blocked, "BR"}}, {"DE", "BR"}, {}},
      {"alerts acted on",
       "FR",
       {{AlertStatus::AllowedOnce, "DE"},
        {AlertStatus::AddedToBaseline, "BR"},
        {AlertStatus::AppBlocked, "JP"},
        {AlertStatus::CountryBlocked, "US"},
        {AlertStatus::AsnBlocked, "AU"}},
       {},
       "FR"},
      {"one arc per country",
       "FR",
       {{AlertStatus::Open, "DE"}, {AlertStatus::Open, "DE"}, {AlertStatus::Blocked, "DE"}},
       {"DE"},
       "FR"},
      {"an alert acted on does not hide an older open one", "FR",
       {{AlertStatus::AllowedOnce, "JP"}, {AlertStatus::Open, "JP"}}, {"JP"}, "FR"},
      {"no country, one the map lacks, a code in lower case or of three letters", "",
       {{AlertStatus::Open, std::nullopt},
        {AlertStatus::Open, "ZZ"},
        {AlertStatus::Open, "de"},
        {AlertStatus::Open, "DEU"}},
       {}, {}},
      {"the 50th alert is scanned", "FR", then(repeated(49, open_us), {AlertStatus::Open, "AU"}), {"US", "AU"}, "FR"},
      {"the 51st is not", "FR", then(repeated(50, open_us), {AlertStatus::Open, "AU"}), {"US"}, "FR"},
      {"a home country in lower case is no home country", "fr", {{AlertStatus::Open, "JP"}}, {"JP"}, {}},
      {"a home country the map lacks", "XX", {{AlertStatus::Open, "JP"}}, {"JP"}, {}},
  };
  const std::string candidates[] = {"DE", "BR", "JP", "US", "AU"};
  // The dashes are drawn with the blocked colour at alpha 160 and the end dots at full alpha, so
  // vertex colours tell them apart.
  const ImU32 dash = COLOR_BLOCKED.u32(160), dot = COLOR_BLOCKED.u32(), home = COLOR_HOME.u32();
  // The positions of every vertex in the map panel's draw list that has exactly this colour.
  auto painted = [](ImU32 colour) {
    std::vector<ImVec2> points;
    for (const ImDrawVert& v : ImGui::FindWindowByName("##central_panel")->DrawList->VtxBuffer)
      if (v.col == colour) points.push_back(v.pos);
    return points;
  };
  auto near = [](const std::vector<ImVec2>& points, ImVec2 at, float within) {
    return std::ranges::any_of(points, [&](ImVec2 p) { return std::hypot(p.x - at.x, p.y - at.y) <= within; });
  };
  // Sets the home country and replaces every alert. Timestamps fall one second per index, so index
  // 0 is the newest.
  auto show = [&](const std::string& home_country, const std::vector<Shown>& alerts) {
    update_config(*app.settings, [&](Config& c) { c.home_country = home_country; });
    {
      auto engine = app.alert_engine->lock();
      engine->alerts.alerts.clear();
      for (std::size_t i = 0; i < alerts.size(); ++i) {
        Alert& a = engine->alerts.alerts.emplace_back();
        a.id = i + 1;
        a.ts = UtcTime{utc.now().secs - static_cast<std::int64_t>(i), 0};
        a.kind = AlertKind::NewCountry;
        a.exe_path = "C:\\Apps\\a.exe";
        a.status = alerts[i].status;
        a.country = alerts[i].country;
      }
    }
    run_frame();
    run_frame();
  };
  // What one arc from the home point to each country paints, to tell one arc from several.
  std::map<std::string, std::size_t> one_arc;
  for (const std::string& country : candidates) {
    // With home FR, counts the dash vertices of a single arc to each candidate.
    show("FR", {{AlertStatus::Open, country}});
    one_arc[country] = painted(dash).size();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    show(c.home, c.alerts);
    const ImVec2 start = c.start ? label_point(*c.start) : map_point(0, 0);
    const std::vector<ImVec2> dashes = painted(dash), dots = painted(dot);
    EXPECT_TRUE(near(painted(home), start, 6)) << "no home marker at the start";
    std::size_t expected_dashes = 0;
    for (const std::string& country : candidates) {
      const bool arc = std::ranges::find(c.arcs, country) != c.arcs.end();
      // A dot at a country's label point means an arc reaches it.
      EXPECT_EQ(near(dots, label_point(country), 4), arc) << country;
      // The one-arc counts were measured from France, so the sum only holds when the arcs start
      // there.
      if (arc && c.start == std::optional<std::string>("FR")) expected_dashes += one_arc[country];
    }
    // Dashes near the start exactly when there is any arc.
    EXPECT_EQ(near(dashes, start, 2), !c.arcs.empty()) << "the arcs do not start at the home point";
    if (c.start) {
      EXPECT_EQ(dashes.size(), expected_dashes);
    } else {
      // With no home country the arcs do not start at France.
      EXPECT_FALSE(near(dashes, label_point("FR"), 2));
    }
  }
}

TEST_F(WorldMap, AnEmptyMapStillDrawsTheLegendAndCards) {
  // An empty country list: there are no shapes to hover, and Brazil has no name.
  app.world_map = std::make_shared<const std::vector<MapCountry>>();
  add_connection("BR");
  app.selected_country = "BR";
  run_frame();
  const std::string drawn = run_frame();
  EXPECT_TRUE(has(drawn, "home country"));
  // The card names Brazil by its code in both places.
  EXPECT_TRUE(has(drawn, "BR (BR)"));
  EXPECT_FALSE(app.map_view.hovered);
}

}  // namespace
}  // namespace hm
