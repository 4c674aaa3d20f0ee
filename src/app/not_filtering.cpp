#include "app/not_filtering.hpp"

#include <fmt/format.h>

namespace hm {

bool nothing_filtered(const FirewallApp& app) { return !app.wfp.status->not_filtering().empty(); }

std::string block_text(std::string_view text, bool nothing_filtered) {
  std::string out(text);
  if (nothing_filtered) out += NOT_FILTERING_NOTE;
  return out;
}

std::string not_filtering_line(std::string_view reason) {
  return fmt::format("Not filtering: {}. The rules are kept, but no connection is blocked.", reason);
}

std::string country_blocked_toast(const FirewallApp& app, std::string_view name, std::uint32_t filters_before) {
  std::string text = fmt::format("Blocked {} ({} filters)", name, filters_before);
  if (nothing_filtered(app)) text += " — not filtering, nothing is blocked";
  return text;
}

}  // namespace hm
