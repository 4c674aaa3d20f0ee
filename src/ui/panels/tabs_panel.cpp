/*
 * Draws the body of the tab that app.current_tab names by passing the app to that tab's draw
 * function. A value matching no case draws nothing.
 */
#include "ui/panels/tabs_panel.hpp"

#include "ui/panels/blocked_tab.hpp"
#include "ui/panels/connections_tab.hpp"
#include "ui/panels/isps_tab.hpp"
#include "ui/panels/log_tab.hpp"
#include "ui/panels/processes_tab.hpp"
#include "ui/panels/watch_alerts_tab.hpp"

namespace hm {

void draw_tabs_panel(FirewallApp& app) {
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
