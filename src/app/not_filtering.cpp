/*
 * Reads the filtering engine's state anew on each call and words what the window says about it:
 * the note after a block text, the status line with the reason, and the toast for a blocked
 * country.
 */
#include "app/not_filtering.hpp"

#include <fmt/format.h>

namespace hm {

// Any non-empty reason from not_filtering() counts as filtering nothing.
bool nothing_filtered(const FirewallApp& app) { return !app.wfp.status->not_filtering().empty(); }

bool filters_partly_in_force(const FirewallApp& app) { return app.wfp.status->filters_partly_in_force(); }

std::string block_text(std::string_view text, bool nothing_filtered) {
  std::string out(text);
  if (nothing_filtered) out += NOT_FILTERING_NOTE;
  return out;
}

std::string not_filtering_line(std::string_view reason, bool partly) {
  return fmt::format("Not filtering: {}. The rules are kept, but {}.", reason,
                     partly ? "connections may get through" : "no connection is blocked");
}

std::string country_blocked_toast(const FirewallApp& app, std::string_view name, std::uint32_t filters_before) {
  std::string text = fmt::format("Blocked {} ({} filters)", name, filters_before);
  // Partial enforcement is tested first, so when both hold the toast says connections may get
  // through.
  if (filters_partly_in_force(app)) text += " — not filtering, connections may get through";
  else if (nothing_filtered(app)) text += " — not filtering, nothing is blocked";
  return text;
}

}  // namespace hm
