#pragma once
// The alert list of the "Watch & Alerts" tab: the words its cards show and the six actions of
// an alert.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/firewall_app.hpp"

namespace hm {

// "notified", "blocked", "allowed once", "baselined", "app blocked", "country blocked",
// "asn blocked".
std::string_view alert_status_word(AlertStatus status);
// The word as an alert card shows it: a status that tells of a block says that nothing is
// filtered while nothing is.
std::string alert_status_text(AlertStatus status, bool nothing_filtered);

// The first 24 characters (not bytes) and "…" when the text is longer; else the whole text.
std::string shortened_org(std::string_view org);

// What the alert cards asked for in one frame; a later click of a kind overwrites an earlier.
struct AlertActionRequests {
  std::optional<std::uint64_t> allow_once_id;
  std::optional<std::uint64_t> add_to_baseline_id;
  std::optional<std::uint64_t> block_app_id;
  std::optional<std::uint64_t> block_country_id;
  std::optional<std::uint64_t> block_asn_id;
  std::optional<std::string> watch_exe_path;
};

// Carries the requests out in their fixed order, each on the engine's own alert of that id
// (an id the engine no longer holds changes nothing); after any of the first five the alert
// blocks and the rule set go to the worker; last, "Watch this app".
void carry_out_alert_actions(FirewallApp& app, const AlertActionRequests& requests);

}  // namespace hm
