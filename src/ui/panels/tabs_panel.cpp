#include "ui/panels/tabs_panel.hpp"

#include <imgui.h>

#include <array>

#include "ui/panels/blocked_tab.hpp"
#include "ui/panels/connections_tab.hpp"
#include "ui/panels/isps_tab.hpp"
#include "ui/panels/log_tab.hpp"
#include "ui/panels/processes_tab.hpp"
#include "ui/panels/watch_alerts_tab.hpp"
#include "ui/widgets.hpp"

namespace hm {

namespace {

constexpr std::array<const char*, 6> TAB_LABELS = {"Connections", "Processes", "Blocked",
                                                   "ISPs",        "Log",       "Watch & Alerts"};

// One label of the tab row, selected while it is the current tab; a click makes it current.
void tab_label(MainTab& current_tab, MainTab index, const char* label) {
  // As wide as its text, so the labels share one row.
  if (ui::selectable(label, current_tab == index, 0, ImVec2(ImGui::CalcTextSize(label).x, 0))) current_tab = index;
}

void draw_tab_bar(MainTab& current_tab) {
  for (std::size_t i = 0; i < TAB_LABELS.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    tab_label(current_tab, static_cast<MainTab>(i), TAB_LABELS[i]);
  }
}

}  // namespace

void draw_tabs_panel(FirewallApp& app) {
  draw_tab_bar(app.current_tab);
  ImGui::Separator();
  // Read after the tab row, so a click shows its tab in the same frame.
  switch (app.current_tab) {
    case MainTab::Connections: draw_connections_tab(app); break;
    case MainTab::Processes: draw_processes_tab(app); break;
    case MainTab::Blocked: draw_blocked_tab(app); break;
    case MainTab::Isps: draw_isps_tab(app); break;
    case MainTab::Log: draw_log_tab(app); break;
    case MainTab::WatchAlerts: draw_watch_alerts_tab(app); break;
  }
}

}  // namespace hm
