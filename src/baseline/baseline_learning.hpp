#pragma once
// The baseline stage of a new connection: learning every application's countries, AS numbers
// and ports, and, once learning is over, alerts (and alert blocks) for what is new. Every
// function here runs with the alert engine's mutex held by the caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "baseline/alert_engine.hpp"
#include "monitor/connection.hpp"

namespace hm {

inline constexpr std::string_view BASELINE_ALERT_TITLE = "Harrowmark alert";
inline constexpr std::string_view LEARNING_DONE_TITLE = "Harrowmark";
inline constexpr std::string_view LEARNING_DONE_BODY = "Baseline learning complete — now enforcing.";

struct ObservedConnection {
  std::vector<Alert> alerts;  // copies of the alerts made, in creation order
  // An alert of this connection is Blocked (also when its pair was blocked already): the
  // frame sends the alert blocks again.
  bool alert_blocks_changed = false;
};

// One new connection by the baseline mode of the settings: Off does nothing, Learning learns
// it, Enforcing compares it with its application's profile and acts on each new kind by its
// policy. The frame then counts and logs a "block" event (filter id 0) per Blocked alert.
ObservedConnection observe_connection(AlertEngine& engine, const Connection& conn);

// Records one connection into the profile of `exe_path` (exact text), made when missing.
void learn_connection(AlertEngine& engine, std::string_view exe_path, const std::optional<std::string>& country,
                      std::optional<std::uint32_t> asn, std::uint16_t port, UtcTime seen_at);

// Learning whose `learn_until` is set and not after `now` becomes Enforcing (config.json
// written, `learn_until` kept); the first time in a run a notice says so. True when it did.
bool end_learning_if_due(AlertEngine& engine, UtcTime now);

}  // namespace hm
