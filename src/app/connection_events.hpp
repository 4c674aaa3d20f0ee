#pragma once
// The monitor's messages on the GUI thread: new connections are tracked, checked and logged,
// ended ones logged, and each snapshot rebuilds the connection table.
#include "app/firewall_app.hpp"
#include "app/frame_flags.hpp"

namespace hm {

// Records the executable under the folder rules that cover it and asks for its signer; true
// when the derived application lists may have changed.
bool track_seen_exe(FirewallApp& app, const Blocklist& rules, std::string_view exe);

// Handles every message waiting on the monitor queue, in arrival order.
void handle_connection_events(FirewallApp& app, FrameFlags& flags);

void handle_connection_event(FirewallApp& app, MonitorMsg message, const Blocklist& rules, FrameFlags& flags);

}  // namespace hm
