/*
 * Carries out the world map's actions on the application. It toggles a country's block with an
 * undo snapshot, an apply request and a toast. It also keeps the selected country in step with map
 * clicks.
 */
#include "app/map_actions.hpp"

#include <string>

#include <fmt/format.h>

#include "app/app_lists.hpp"
#include "app/map_frame_data.hpp"
#include "app/not_filtering.hpp"
#include "app/undo.hpp"

namespace hm {

void toggle_country_with_undo(FirewallApp& app, std::string_view code) {
  const std::string name = country_display_name(*app.world_map, code);
  // Matches the code exactly, so this test and the label say "block" while no rule spells the code
  // in this case.
  const bool blocked = country_blocked_exactly(app.settings->read()->blocklist, code);
  // The snapshot is taken before the toggle, so undoing restores the rule set as it stood.
  take_undo_snapshot(app, fmt::format("Undo {}", blocked ? "unblock" : "block"));
  toggle_country_block(*app.settings, code);
  // Read before the apply is sent, so the worker cannot have counted this change yet.
  const std::uint32_t filters_before = app.wfp.status->filter_count.load();
  request_apply(app);
  note_rule_change(app, blocked ? fmt::format("Unblocked {}", name) : country_blocked_toast(app, name, filters_before));
}

void select_country(FirewallApp& app, std::string_view code) {
  app.selected_country = std::string(code);
  // Only the run's first selection can switch tabs; after that, selections keep whatever tab is
  // open.
  if (app.country_selected_once) return;
  app.country_selected_once = true;
  if (app.current_tab == MainTab::Blocked || app.current_tab == MainTab::Isps ||
      app.current_tab == MainTab::WatchAlerts)
    app.current_tab = MainTab::Connections;
}

void click_map_country(FirewallApp& app, const std::optional<std::string>& hovered) {
  // Comparing optionals makes a click on the already selected country deselect it.
  if (!hovered || app.selected_country == hovered) {
    app.selected_country.reset();
    return;
  }
  select_country(app, *hovered);
}

}  // namespace hm
