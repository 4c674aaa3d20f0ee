// The points the end-to-end scripts click must land on their controls: each point of
// tests/e2e/lib/window_clicks.bash is checked in a window of the size the program opens with.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include "../support/app_fixture.hpp"
#include "../support/temp_dir.hpp"
#include "platform/system_texts.hpp"

namespace hm {
namespace {

std::map<std::string, ImVec2> click_points() {
  std::ifstream lib(std::string(HM_SOURCE_DIR) + "/tests/e2e/lib/window_clicks.bash");
  const std::regex point(R"re(^HM_CLICK_(\w+)="(\d+) (\d+)"$)re");
  std::map<std::string, ImVec2> points;
  std::smatch m;
  for (std::string line; std::getline(lib, line);)
    if (std::regex_match(line, m, point)) points[m[1]] = ImVec2(std::stof(m[2]), std::stof(m[3]));
  return points;
}

// How far each system program that allowlist mode approves moves the confirmation's buttons down.
float allowlist_program_row() {
  std::ifstream lib(std::string(HM_SOURCE_DIR) + "/tests/e2e/lib/window_clicks.bash");
  const std::regex row(R"re(^HM_ALLOWLIST_PROGRAM_ROW=(\d+)$)re");
  std::smatch m;
  for (std::string line; std::getline(lib, line);)
    if (std::regex_match(line, m, row)) return std::stof(m[1]);
  return 0;
}

class ClickPoints : public test::AppFixture {
 protected:
  // The scripts run this system's build, whose texts these are; the points hold where the
  // allowlist confirmation lists no system program (none is found under the empty `system_root`;
  // Windows' fixed list is taken out).
  ClickPoints() {
    app.platform.texts = system_texts(system_root.path());
    app.platform.texts.allowlist_programs.clear();
  }
  test::TempDir system_root;
};

TEST_F(ClickPoints, EachPointLandsOnItsControl) {
  ImGui::GetIO().DisplaySize = ImVec2(1440, 900);
  struct Control {
    const char* label;
    std::function<void()> open;  // shows the window that holds the control
  };
  auto with = [this](bool FirewallApp::*window) {
    return [this, window] {
      app.show_settings = false;
      app.confirm_persistent = false;
      app.confirm_allowlist = false;
      app.show_leftover_rules = false;
      app.current_tab = MainTab::Connections;
      if (window) app.*window = true;
    };
  };
  auto on_tab = [this, with](MainTab tab) {
    return [this, tab, with] {
      with(nullptr)();
      app.current_tab = tab;
    };
  };
  const std::map<std::string, Control> controls = {
      {"SETTINGS_BUTTON", {"Settings", with(nullptr)}},
      {"START_AT_LOGIN", {app.platform.texts.logon_task.setting.c_str(), with(&FirewallApp::show_settings)}},
      {"PERSISTENT_RADIO", {"Persistent", with(&FirewallApp::show_settings)}},
      {"ENABLE_PERSISTENT", {"Enable persistent mode", with(&FirewallApp::confirm_persistent)}},
      {"ALLOWLIST_CHECKBOX",
       {"Allowlist mode (block everything, permit only listed apps)", with(&FirewallApp::show_settings)}},
      {"ENABLE_ALLOWLIST", {"Enable allowlist mode", with(&FirewallApp::confirm_allowlist)}},
      {"REMOVE_LEFTOVER", {"Remove them", with(&FirewallApp::show_leftover_rules)}},
      {"LOG_TAB", {"Log", with(nullptr)}},
      {"EXPORT_CSV", {"Export CSV", on_tab(MainTab::Log)}},
  };
  const auto points = click_points();
  EXPECT_EQ(points.size(), controls.size());
  // The scripts run with the real engine or with the stand-in, as the machine allows.
  for (const char* not_filtering : {"", "no rights to filter (stand-in engine)"}) {
    app.wfp.status->set_not_filtering(not_filtering);
    for (const auto& [name, point] : points) {
      ASSERT_TRUE(controls.contains(name)) << name;
#ifdef _WIN32
      // Only the Linux build's scripts click: this button lies below the allowlist confirmation's
      // first paragraph, which Windows words otherwise and wraps to fewer lines.
      if (name == "ENABLE_ALLOWLIST") {
        std::printf("%s not checked: its place depends on the Linux texts\n", name.c_str());
        continue;
      }
#endif
      const Control& control = controls.at(name);
      control.open();
      run_frame();
      run_frame();
      const auto widget = ui.find(control.label);
      ASSERT_TRUE(widget) << name;
      EXPECT_TRUE(point.x >= widget->min.x && point.x < widget->max.x && point.y >= widget->min.y &&
                  point.y < widget->max.y)
          << name << " at " << point.x << "," << point.y << "; the control is now at " << widget->min.x << ","
          << widget->min.y << " to " << widget->max.x << "," << widget->max.y
          << (*not_filtering ? ", not filtering" : "");
    }
  }
}

TEST_F(ClickPoints, EachSystemProgramFoundMovesTheAllowlistButtonsOneRowDown) {
  ImGui::GetIO().DisplaySize = ImVec2(1440, 900);
  app.confirm_allowlist = true;
  run_frame();
  run_frame();
  const auto before = ui.find("Enable allowlist mode");
  ASSERT_TRUE(before);
  for (const char* program : {"usr/sbin/NetworkManager", "usr/sbin/chronyd", "usr/lib/apt/methods/http"}) {
    std::filesystem::create_directories((system_root.path() / program).parent_path());
    std::ofstream(system_root.path() / program) << "program";
  }
  app.platform.texts = system_texts(system_root.path());
#ifdef _WIN32
  // Windows' list is fixed, whatever is installed under the root.
  ASSERT_EQ(app.platform.texts.allowlist_programs, windows_system_texts().allowlist_programs);
#else
  ASSERT_EQ(app.platform.texts.allowlist_programs.size(), 3u);
#endif
  const auto programs = static_cast<float>(app.platform.texts.allowlist_programs.size());
  run_frame();
  run_frame();
  const auto after = ui.find("Enable allowlist mode");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->min.x, before->min.x);
  EXPECT_NEAR(after->min.y - before->min.y, programs * allowlist_program_row(), 0.5f);
}

}  // namespace
}  // namespace hm
