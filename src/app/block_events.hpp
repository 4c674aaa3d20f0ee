#pragma once
// Drops by the program's own filters, on the GUI thread: each is counted, logged with its
// filter id, tracked for folder rules and signers, and compared with its watch snapshot. A
// report of drops the engine lost adds their number to the count and a line to wfp-diag.log.
#include "app/firewall_app.hpp"
#include "app/frame_flags.hpp"

namespace hm {

// Takes every drop waiting now, then handles them in arrival order.
void handle_block_events(FirewallApp& app, FrameFlags& flags);

}  // namespace hm
