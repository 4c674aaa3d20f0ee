#include "app/country_block.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/app_lists.hpp"
#include "app/not_filtering.hpp"
#include "app/undo.hpp"

namespace hm {

void block_country_with_undo(FirewallApp& app, const std::string& code) {
  const std::string name = country_display_name(*app.world_map, code);
  take_undo_snapshot(app, fmt::format("Undo block {}", name));
  // A country that is blocked already stays blocked: the toggle would lift it.
  const bool blocked = [&] {
    const auto state = app.settings->read();
    const auto& countries = state->blocklist.countries;
    return std::ranges::find(countries, code) != countries.end();
  }();
  if (!blocked) toggle_country_block(*app.settings, code);
  // Read before the apply is sent, so the worker cannot have counted this change yet.
  const std::uint32_t filters_before = app.wfp.status->filter_count.load();
  request_apply(app);
  note_rule_change(app, country_blocked_toast(app, name, filters_before));
}

}  // namespace hm
