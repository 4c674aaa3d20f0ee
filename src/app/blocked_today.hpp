#pragma once
// Connections blocked today (UTC), for the status bar and the map's country card.
#include <string>

#include "app/firewall_app.hpp"

namespace hm {

// The UTC day as the counter keys it, "%Y-%m-%d".
std::string utc_date_text(UtcTime t);

// One more block today; the first block of a new day starts the count again at 1.
void count_block_today(FirewallApp& app);
// `blocks` more at once (drops the engine could not report one by one), likewise.
void count_blocks_today(FirewallApp& app, std::uint64_t blocks);

}  // namespace hm
