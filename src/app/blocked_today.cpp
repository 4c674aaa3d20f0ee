#include "app/blocked_today.hpp"

#include <limits>

namespace hm {

std::string utc_date_text(UtcTime t) { return format_utc(t, "%Y-%m-%d"); }

void count_block_today(FirewallApp& app) {
  std::string today = utc_date_text(app.platform.utc_clock());
  if (app.today_text == today) {
    if (app.blocked_today < std::numeric_limits<std::uint32_t>::max()) ++app.blocked_today;
  } else {
    app.today_text = std::move(today);
    app.blocked_today = 1;
  }
}

}  // namespace hm
