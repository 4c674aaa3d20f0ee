#pragma once
// The baseline card of the "Watch & Alerts" tab: the learning period's progress, and the
// three buttons that change the baseline mode (config.json written; nothing sent to the
// worker).
#include <cstdint>
#include <string>

#include "app/firewall_app.hpp"

namespace hm {

// The last time a learning period may end at: the latest that config.json can state.
inline constexpr UtcTime LATEST_LEARN_UNTIL{253'402'300'799, 0};  // 9999-12-31T23:59:59Z

struct LearningProgress {
  std::string text;  // "{}d {}h", "{}h {}m", "{}m" or "learning complete"
  float fill = 0;    // 0 to 1
};
LearningProgress learning_progress(UtcTime learn_until, std::uint32_t learn_days, UtcTime now);

// Learning from now for `learn_days` days as stored (0: it ends at once).
void start_learning(FirewallApp& app);
// Enforcing from now on.
void start_enforcing_now(FirewallApp& app);
// Learning again for `learn_days` days, at least one; profiles and alerts stay.
void relearn(FirewallApp& app);

}  // namespace hm
