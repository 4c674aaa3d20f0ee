#pragma once
// The monitor's messages on the GUI thread: new connections are tracked, checked and logged,
// ended ones logged, and each snapshot, prepared off this thread, becomes the connection table.
#include <chrono>

#include "app/firewall_app.hpp"
#include "app/frame_flags.hpp"

namespace hm {

// Records the executable under the folder rules that cover it and asks for its signer; true
// when the derived application lists may have changed.
bool track_seen_exe(FirewallApp& app, const Blocklist& rules, std::string_view exe);

// A burst of messages (every connection of a busy machine arriving with the first poll) is
// handled over several frames so that the window keeps answering: a frame takes messages
// until it has spent this long on them.
inline constexpr std::chrono::milliseconds CONNECTION_EVENTS_FRAME_BUDGET{6};

// Handles the messages waiting on the monitor queue in arrival order, until the queue is
// empty or the frame's budget is spent; true when messages may still be waiting.
bool handle_connection_events(FirewallApp& app, FrameFlags& flags);

// Shows `view` as the connection table (a new generation) unless it is the one shown.
void install_connection_view(FirewallApp& app, ConnectionViewPtr view);

}  // namespace hm
