/*
 * Counts today's blocks, keyed on the UTC date as text. A new date replaces the stored key and
 * starts the count from zero before the new blocks are added.
 */
#include "app/blocked_today.hpp"

#include <algorithm>
#include <limits>

namespace hm {

std::string utc_date_text(UtcTime t) { return format_utc(t, "%Y-%m-%d"); }

void count_block_today(FirewallApp& app) { count_blocks_today(app, 1); }

void count_blocks_today(FirewallApp& app, std::uint64_t blocks) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
  std::string today = utc_date_text(app.platform.utc_clock());
  std::uint64_t before = 0;
  if (app.today_text == today) before = app.blocked_today;
  else app.today_text = std::move(today);
  // Capping blocks at the uint32 maximum keeps before + blocks within uint64, and the outer min
  // makes the counter stop at the uint32 maximum instead of wrapping.
  app.blocked_today = static_cast<std::uint32_t>(std::min(most, before + std::min(blocks, most)));
}

}  // namespace hm
