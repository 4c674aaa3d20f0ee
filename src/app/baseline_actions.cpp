/*
 * Works out the learning period's remaining-time text and progress fill, and switches the baseline
 * mode. The three public actions all go through set_baseline_mode and differ only in how they map
 * the stored learn_days to a period length: unchanged, zero, or at least one. The mode and the new
 * learn_until are written in one update_config call, using a clock reading taken just before it.
 */
#include "app/baseline_actions.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace hm {

namespace {

constexpr std::int64_t SECS_PER_DAY = 86'400;
constexpr std::int64_t SECS_PER_HOUR = 3'600;

// Days beyond what a stored time can hold end the period at the latest storable time.
UtcTime days_from(UtcTime now, std::uint32_t days) {
  // The product cannot overflow: the largest uint32 times 86,400 is about 3.7e14, well inside
  // int64. Only the cap at LATEST_LEARN_UNTIL limits the result.
  const UtcTime until = add_seconds(now, std::int64_t{days} * SECS_PER_DAY);
  return std::min(until, LATEST_LEARN_UNTIL);
}

void set_baseline_mode(FirewallApp& app, BaselineMode mode, std::uint32_t (*days)(std::uint32_t learn_days)) {
  const UtcTime now = app.platform.utc_clock();
  update_config(*app.settings, [&](Config& config) {
    config.baseline.mode = mode;
    config.baseline.learn_until = days_from(now, days(config.baseline.learn_days));
  });
}

}  // namespace

LearningProgress learning_progress(UtcTime learn_until, std::uint32_t learn_days, UtcTime now) {
  // Worked cases: 90,000 s left gives "1d 1h", 5,400 s gives "1h 30m", and 59 s gives "0m",
  // because of integer division.
  const std::int64_t remaining = whole_seconds_between(now, learn_until);
  std::string text;
  if (remaining <= 0) {
    text = "learning complete";
  } else if (remaining >= SECS_PER_DAY) {
    text = fmt::format("{}d {}h", remaining / SECS_PER_DAY, remaining % SECS_PER_DAY / SECS_PER_HOUR);
  } else if (remaining >= SECS_PER_HOUR) {
    text = fmt::format("{}h {}m", remaining / SECS_PER_HOUR, remaining % SECS_PER_HOUR / 60);
  } else {
    text = fmt::format("{}m", remaining / 60);
  }
  // A learn_days of 0 is treated as one day so the division is never by zero. Example: learn_days
  // 2 and 86,400 s left give left 0.5 and fill 0.5. A remaining time longer than the period caps
  // left at 1, giving fill 0.
  const double total = static_cast<double>(std::max<std::uint32_t>(learn_days, 1)) * SECS_PER_DAY;
  const double left = std::min(1.0, static_cast<double>(std::max<std::int64_t>(remaining, 0)) / total);
  return {std::move(text), static_cast<float>(std::clamp(1.0 - left, 0.0, 1.0))};
}

void start_learning(FirewallApp& app) {
  set_baseline_mode(app, BaselineMode::Learning, [](std::uint32_t days) { return days; });
}

void start_enforcing_now(FirewallApp& app) {
  // Zero days makes learn_until equal to the current time, so any learning period ends at once.
  set_baseline_mode(app, BaselineMode::Enforcing, [](std::uint32_t) { return std::uint32_t{0}; });
}

void relearn(FirewallApp& app) {
  set_baseline_mode(app, BaselineMode::Learning, [](std::uint32_t days) { return std::max<std::uint32_t>(days, 1); });
}

}  // namespace hm
