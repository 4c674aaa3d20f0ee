#pragma once
// The frame's housekeeping after its events: the end of learning, held-back learning saves,
// the end of watch snapshots, alert blocks to the worker, the folder refresh, a new apply when
// the rules changed, and the queued notices as balloons.
#include <chrono>

#include "app/firewall_app.hpp"
#include "app/frame_flags.hpp"

namespace hm {

inline constexpr std::chrono::seconds FOLDER_REFRESH_SECS{2};

void run_timed_work(FirewallApp& app, FrameFlags& flags);

// Sends the whole alert-block list: the alert engine's blocks, then the watch engine's.
void send_alert_blocks(FirewallApp& app);

}  // namespace hm
