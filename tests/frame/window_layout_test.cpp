// Every tab and window of a well-filled program at the default, a middle and the smallest
// window size, with the engine filtering and without: nothing drawn over anything else, nothing
// cut off, every control and hover text within reach.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "../monitor/ip_tables_fixture.hpp"
#include "../support/app_fixture.hpp"
#include "../support/frame_helpers.hpp"
#include "../support/frame_layout.hpp"
#include "baseline/alert_engine.hpp"
#include "feeds/threat_lists.hpp"
#include "log/event_log.hpp"
#include "map/world_map.hpp"
#include "ui/shell/theme.hpp"

namespace hm {
namespace {

struct WindowSize {
  float width, height;
};

constexpr WindowSize SIZES[] = {{1920, 1080}, {1440, 900}, {1280, 800}, {1024, 700}, {960, 600}};

enum class View {
  Connections, Processes, Blocked, Isps, Log, WatchAlerts,
  About, Settings, AllowlistConfirm, PersistentConfirm, ClearAllConfirm, LeftoverRules, BlockApp, Import,
};

constexpr View VIEWS[] = {View::Connections, View::Processes, View::Blocked, View::Isps, View::Log,
                          View::WatchAlerts, View::About, View::Settings, View::AllowlistConfirm,
                          View::PersistentConfirm, View::ClearAllConfirm, View::LeftoverRules, View::BlockApp,
                          View::Import};

std::string view_name(View view) {
  constexpr const char* names[] = {"Connections", "Processes", "Blocked", "Isps", "Log", "WatchAlerts",
                                   "About", "Settings", "AllowlistConfirm", "PersistentConfirm",
                                   "ClearAllConfirm", "LeftoverRules", "BlockApp", "Import"};
  return names[static_cast<int>(view)];
}

std::string test_name(const ::testing::TestParamInfo<std::tuple<WindowSize, View, bool>>& info) {
  const WindowSize size = std::get<0>(info.param);
  return fmt::format("{}_{:.0f}x{:.0f}{}", view_name(std::get<1>(info.param)), size.width, size.height,
                     std::get<2>(info.param) ? "" : "_NotFiltering");
}

constexpr const char* NOT_FILTERING = "no rights to filter (stand-in engine)";

class WindowLayout : public test::AppFixture,
                     public ::testing::WithParamInterface<std::tuple<WindowSize, View, bool>> {
 protected:
  WindowLayout() {
    static const MapCountries world = load_world_map();
    app.world_map = world;
    app.feed_sources = builtin_feeds();
    app.tables = testing::fixture_ip_tables({{"93.184.216.0", "93.184.216.255", CountryCode{'U', 'S'}, 15133},
                                             {"185.12.64.0", "185.12.64.255", CountryCode{'R', 'U'}, 12389}},
                                            {{15133, "Edgecast Networks, Inc. d/b/a Verizon Digital Media"},
                                             {12389, "PJSC Rostelecom, a very long organisation name"}});
    // A log folder as long as a real one under the home folder.
    app.event_log = std::make_shared<EventLog>(dir.path() / "home/someone/.local/share/harrowmark", utc.now(), true);
    fill_rules();
    fill_connections();
    fill_alerts();
    app.status_line = "Scheduled logon task created";
    app.pinned_exe = "/usr/lib/thunderbird/thunderbird-bin";
    // A selected country's card above the process card, with a count of two digits.
    app.selected_country = "RU";
    app.blocked_today = 65;
    app.wfp.status->filter_count = 107638;
    app.change_toast = ChangeToast{"Blocked country RU (Russian Federation)", mono.now()};
    app.undo_label = "Undo block";
  }

  void fill_rules() {
    // The longest pill: counts, a large filter count and the allowlist badge.
    update_config(*app.settings, [](Config& c) { c.allowlist_mode = true; });
    update_blocklist(*app.settings, [](Blocklist& b) {
      b.countries = {"RU", "CN", "KP", "IR"};
      b.asns = {12389, 15133};
      b.blocked_apps.push_back({"/opt/some-vendor/updater/bin/very-long-updater-name", {"DE"}, {13335}});
      b.allowed_apps.push_back("/usr/lib/apt/methods/https");
      WatchEntry folder;
      folder.id = 1;
      folder.path = "/opt/some-vendor/applications";
      folder.kind = AppRuleKind::Folder;
      folder.policy = WatchPolicy::block_all();
      WatchEntry exe;
      exe.id = 2;
      exe.path = "/usr/lib/thunderbird/thunderbird-bin";
      exe.policy = WatchPolicy::allow_only({"DE", "NL"}, {15133});
      b.watch = {folder, exe};
      b.watch_next_id = 3;
    });
  }

  // Three connections of each of four programs, and `busy` more of curl.
  void fill_connections(int busy = 0) {
    const char* exes[] = {"/usr/lib/thunderbird/thunderbird-bin", "/usr/bin/curl",
                          "/opt/some-vendor/updater/bin/very-long-updater-name", "/usr/lib/firefox/firefox"};
    const char* remotes[] = {"93.184.216.34", "185.12.64.9", "2001:db8:1234:5678:9abc:def0:1234:5678"};
    std::vector<Connection> rows;
    for (int i = 0; i < 12 + 4 * busy; ++i) {
      if (i >= 12 && i % 4 != 1) continue;
      Connection c;
      c.timestamp = add_seconds(utc.now(), -60 * i);
      c.pid = 4000 + static_cast<std::uint32_t>(i);
      c.exe_path = exes[i % 4];
      c.process_name = process_name_of(c.exe_path);
      c.remote_addr = *parse_ip(remotes[i % 3]);
      c.remote_port = 443;
      c.local_addr.port = static_cast<std::uint16_t>(50000 + i);
      c.country = i % 3 == 1 ? std::optional<std::string>("RU") : std::optional<std::string>("US");
      c.asn = i % 3 == 1 ? 12389u : 15133u;
      c.org = i % 3 == 1 ? "PJSC Rostelecom, a very long organisation name" : "Edgecast Networks, Inc.";
      c.state = 5;
      rows.push_back(c);
      if (i < 12) log_connection_event(*app.event_log, c, LogEventKind::New, 0);
    }
    set_connection_rows(std::move(rows));
  }

  void fill_alerts() {
    auto engine = app.alert_engine->lock();
    for (int i = 0; i < 4; ++i) {
      Alert a;
      a.ts = UtcTime{utc.now().secs - 3600 + i, 0};
      a.kind = i % 2 ? AlertKind::NewCountry : AlertKind::NewAsn;
      a.exe_path = i % 2 ? "/usr/bin/curl" : "/opt/some-vendor/updater/bin/very-long-updater-name";
      a.process_name = process_name_of(a.exe_path);
      a.remote = parse_ip(i % 2 ? "185.12.64.9" : "2001:db8:1234:5678:9abc:def0:1234:5678").value();
      a.remote_port = 443;
      a.country = "RU";
      a.asn = 12389;
      a.org = "PJSC Rostelecom, a very long organisation name that goes on";
      a.severity = 3;
      a.status = i == 0 ? AlertStatus::Blocked : AlertStatus::Open;
      a.blocked_installed = i == 0;
      if (i == 0) engine->blocks.push_back({a.exe_path, a.remote});
      record_alert(*engine, a);
    }
  }

  void open(View view) {
    if (view <= View::WatchAlerts) app.current_tab = static_cast<MainTab>(static_cast<int>(view));
    switch (view) {
      case View::About: app.show_about = true; break;
      case View::Settings: app.show_settings = true; break;
      case View::AllowlistConfirm: app.confirm_allowlist = true; break;
      case View::PersistentConfirm: app.confirm_persistent = true; break;
      case View::ClearAllConfirm: app.confirm_clear_all = true; break;
      case View::LeftoverRules:
        app.leftover_count = 12;
        app.show_leftover_rules = true;
        break;
      case View::BlockApp:
        app.block_app_dialog = BlockAppDialog{"/opt/some-vendor/updater/bin/very-long-updater-name", "", "", {"DE"}, {13335}};
        break;
      case View::Import: {
        Blocklist imported;
        imported.countries = {"RU", "CN", "BY"};
        imported.asns = {12389};
        app.pending_import.emplace();
        app.pending_import->path = dir.path() / "blocklist-20260101.json";
        app.pending_import->blocklist = imported;
        break;
      }
      default: break;
    }
  }
};

TEST_P(WindowLayout, NothingOverlapsOrIsCutOff) {
  const auto [size, view, filtering] = GetParam();
  ImGui::GetIO().DisplaySize = ImVec2(size.width, size.height);
  if (!filtering) app.wfp.status->set_not_filtering(NOT_FILTERING);
  open(view);
  // Windows that fit their contents take their size in the frames after they first appear.
  for (int i = 0; i < 4; ++i) run_frame();
  const std::vector<std::string> faults = test::layout_faults(ui.traced());
  std::string all;
  for (const std::string& f : faults) all += f + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults:\n" << all;
}

// The change toast's bar lies over the map's lower edge; the map's legend stands above it while
// it shows, and goes back down once it has gone.
TEST_F(WindowLayout, TheChangeToastLeavesTheMapLegendInView) {
  ImGui::GetIO().DisplaySize = ImVec2(1024, 700);
  auto legend_bottom = [this] {
    for (int i = 0; i < 3; ++i) run_frame();
    std::vector<std::string> faults;
    for (const auto& word : test::drawn_words(faults))
      if (word.text == "ISP" && word.window == "##central_panel") return word.rect.Max.y;
    ADD_FAILURE() << "no legend drawn";
    return 0.0f;
  };
  const float with_toast = legend_bottom();
  ImGuiWindow* toast = ImGui::FindWindowByName("##toast_bar");
  ASSERT_TRUE(toast && toast->Active);
  // The legend's last row and the margin under it (the legend card's own) above the bar.
  EXPECT_LE(with_toast + 10, toast->Pos.y);
  const float bar_height = toast->Size.y;

  app.change_toast.reset();
  const float without_toast = legend_bottom();
  EXPECT_EQ(app.layout.toast_height, 0);
  EXPECT_NEAR(without_toast - with_toast, bar_height, 0.5f);
}

using Word = test::HeadlessUi::DrawnWord;

// The words of the last frame in the windows whose names contain `window`, within `area`.
std::vector<Word> words_in(test::HeadlessUi& ui, std::string_view window, const ImRect& area) {
  std::vector<Word> words;
  for (Word& word : ui.drawn_words(window))
    if (area.Contains(word.rect.GetCenter())) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> words_of(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = std::min(text.find(' ', start), text.size());
      if (end > start) out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  return out;
}

// Each word drawn is a word of `texts` whole, or a cut one ending in "…": never a word shortened
// without a sign of it.
void expect_whole_or_cut(const std::vector<Word>& words, const std::vector<std::string>& texts,
                         const std::string& where) {
  const std::vector<std::string> whole = words_of(texts);
  for (const Word& word : words)
    EXPECT_TRUE(std::ranges::find(whole, word.text) != whole.end() || word.text.ends_with("…"))
        << where << ": \"" << word.text << "\" is cut without an ellipsis";
}

std::string joined(const std::vector<Word>& words) {
  std::string out;
  for (const Word& word : words) out += (out.empty() ? "" : " ") + word.text;
  return out;
}

// The selected country's card at every size, filtering or not: its blocked-today count stays
// whole, with the note while nothing is filtered, left of the buttons on their row; the texts
// that yield are cut with "…", and nothing is cut where the map is wide enough.
TEST_F(WindowLayout, TheCountryCardKeepsItsCountAndNoteWhereItIsCut) {
  for (const bool filtering : {true, false})
    for (const WindowSize size : SIZES) {
      const std::string where =
          fmt::format("{:.0f}x{:.0f}{}", size.width, size.height, filtering ? "" : ", not filtering");
      ImGui::GetIO().DisplaySize = ImVec2(size.width, size.height);
      app.wfp.status->set_not_filtering(filtering ? "" : NOT_FILTERING);
      for (int i = 0; i < 3; ++i) run_frame();
      const auto button = ui.find("Unblock");
      const auto close = ui.find("x");
      ASSERT_TRUE(button && close) << where;
      const ImRect card(ImVec2(0, button->min.y - 6), ImVec2(close->max.x, button->max.y + 6));
      const std::vector<Word> words = words_in(ui, "##central_panel", card);
      const std::string row = joined(words);
      const std::string count =
          filtering ? "· 65 blocked today Unblock x" : "· 65 blocked today (not filtering) Unblock x";
      EXPECT_TRUE(row.ends_with(count)) << where << ": " << row;
      const std::string title = country_display_name(*app.world_map, "RU") + " (RU)";
      expect_whole_or_cut(words, {title, "· 4 apps · 4 connections · 65 blocked today (not filtering) Unblock x"},
                          where);
      if (size.width >= 1280) {
        EXPECT_EQ(row, fmt::format("{} · 4 apps · 4 connections {}", title, count)) << where;
      }
      for (const Word& word : words)
        EXPECT_NEAR(word.rect.GetCenter().y, (button->min.y + button->max.y) / 2, 5) << where << ": " << word.text;
    }
}

// The Processes tab's rows at every size, with the selected country's count and the allowlist
// buttons or without: each row is one line, its texts cut with "…" where they do not fit, and a
// count that grows from 81 to 175 moves no row and no button.
TEST_F(WindowLayout, ProcessRowsStayPutWhenACountGrows) {
  app.current_tab = MainTab::Processes;
  auto row_places = [this] {
    std::map<std::string, std::string> places;
    for (const ui::TracedWidget& control : ui.traced())
      if (control.window.find("##processes_list") != std::string::npos)
        places[control.label] = test::layout_detail::describe(ImRect(control.min, control.max));
    return places;
  };
  for (const WindowSize size : SIZES)
    for (const bool selected : {false, true})
      for (const bool allowlist : {false, true}) {
        const std::string where = fmt::format("{:.0f}x{:.0f}{}{}", size.width, size.height,
                                              selected ? ", RU selected" : "", allowlist ? ", allowlist mode" : "");
        ImGui::GetIO().DisplaySize = ImVec2(size.width, size.height);
        app.selected_country = selected ? std::optional<std::string>("RU") : std::nullopt;
        update_config(*app.settings, [&](Config& c) { c.allowlist_mode = allowlist; });
        fill_connections(78);
        for (int i = 0; i < 3; ++i) run_frame();
        const std::map<std::string, std::string> before = row_places();
        ASSERT_EQ(before.count("##process_row_curl"), 1u) << where;

        std::vector<std::string> texts{"(81 conns) (175 conns) · pinned",
                                       "Pin Unpin Watch Watching Block app Blocked Allow app Allowed"};
        for (const ui::TracedWidget& row : ui.traced()) {
          const std::string& label = row.label;
          if (!label.starts_with("##process_row_")) continue;
          const ImRect rect(row.min, row.max);
          EXPECT_NEAR(rect.GetHeight(), ImGui::GetFrameHeight(), 0.5f) << where << ": " << label << " is not one line";
          texts.push_back(label.substr(std::string_view("##process_row_").size()));
          texts.push_back("(3 conns) · 1 to RU · 27 to RU · 59 to RU");
          const std::vector<Word> words = words_in(ui, "##processes_list", rect);
          expect_whole_or_cut(words, texts, where);
        }

        fill_connections(172);
        for (int i = 0; i < 3; ++i) run_frame();
        EXPECT_EQ(row_places(), before) << where;
        // With the selected country's count and the allowlist buttons, the other count yields.
        EXPECT_TRUE(test::drew(run_frame(), selected ? "· 59 to RU" : "curl (175 conns)")) << where;
      }
}

// However long the pill, the status text beside the toolbar has room at every size: a short one
// is shown whole.
TEST_F(WindowLayout, TheStatusTextIsShownWholeBesideAnyPill) {
  app.status_line = "Lokar update not implemented yet";
  for (const WindowSize size : SIZES)
    for (const bool filtering : {true, false})
      for (const bool allowlist : {false, true})
        for (const std::uint32_t filters : {0u, 107638u}) {
          ImGui::GetIO().DisplaySize = ImVec2(size.width, size.height);
          app.wfp.status->set_not_filtering(filtering ? "" : NOT_FILTERING);
          update_config(*app.settings, [&](Config& c) { c.allowlist_mode = allowlist; });
          app.wfp.status->filter_count = filters;
          for (int i = 0; i < 3; ++i) run_frame();
          EXPECT_TRUE(test::drew(run_frame(), "Lokar update not implemented yet"))
              << size.width << "x" << size.height << (filtering ? "" : ", not filtering")
              << (allowlist ? ", allowlist mode" : "") << ", " << filters << " filters";
        }
}

// A hover text wraps rather than run past the window's edges, however long it is: the toolkit
// would cut it at the edge.
TEST_F(WindowLayout, HoverTextsStayWholeOnTheScreen) {
  // Cut short in the top bar, so its hover text is the whole of it.
  app.status_line =
      "threat feeds: 0 ok, 4 failed (Spamhaus ASN-DROP: could not resolve host; Spamhaus DROP v4: could not "
      "resolve host; Spamhaus DROP v6: could not resolve host; FireHOL level1: could not resolve host)";
  for (const WindowSize size : SIZES) {
    ImGui::GetIO().DisplaySize = ImVec2(size.width, size.height);
    app.wfp.status->set_not_filtering(NOT_FILTERING);
    for (const View view : {View::Settings, View::About}) {
      app.show_settings = app.show_about = false;
      open(view);
      for (int i = 0; i < 4; ++i) run_frame();
      std::vector<std::string> hovered;
      for (const ui::TracedWidget& control : ui.traced())
        if (control.window == "##top_panel" || control.window == "##status_panel" || control.window == "Settings" ||
            control.window == "About Harrowmark")
          hovered.push_back(control.label);
      for (const std::string& label : hovered) {
        test::drawn_while_hovering(*this, label);
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
          if (!window->Active || !(window->Flags & ImGuiWindowFlags_Tooltip)) continue;
          const std::string where = fmt::format("{} at {:.0f} wide", label, size.width);
          EXPECT_GE(window->Pos.x, 0) << where;
          EXPECT_LE(window->Pos.x + window->Size.x, size.width) << where;
          EXPECT_LE(window->ContentSizeIdeal.x + 2 * window->WindowPadding.x, window->Size.x + 1) << where;
        }
      }
    }
  }
}

// An unchecked box is drawn with an outline of the controls' colour around its square.
TEST_F(WindowLayout, AnUncheckedBoxIsOutlined) {
  ImGui::GetIO().DisplaySize = ImVec2(1440, 900);
  run_frame();
  run_frame();
  const auto box = ui.find("Show closing");
  ASSERT_TRUE(box);
  const float side = box->max.y - box->min.y;
  const ImGuiWindow* panel = ImGui::FindWindowByName(box->window.c_str());
  ASSERT_TRUE(panel);
  int outline_vertices = 0;
  for (const ImDrawVert& v : panel->DrawList->VtxBuffer)
    if (v.col == THEME_CONTROL_OUTLINE.u32() && v.pos.x >= box->min.x - 1 && v.pos.x <= box->min.x + side + 1 &&
        v.pos.y >= box->min.y - 1 && v.pos.y <= box->max.y + 1)
      ++outline_vertices;
  EXPECT_GE(outline_vertices, 4);
}

INSTANTIATE_TEST_SUITE_P(EveryTabAndWindow, WindowLayout,
                         ::testing::Combine(::testing::ValuesIn(SIZES), ::testing::ValuesIn(VIEWS),
                                            ::testing::Bool()),
                         test_name);

}  // namespace
}  // namespace hm
