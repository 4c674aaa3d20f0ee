#include "feeds/scheduler.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace hm {

namespace {

// Unset means due; a stamp in the future counts as recent, so the job waits for it to pass.
bool is_due(const std::optional<UtcTime>& last_run, UtcTime now, std::int64_t period_secs) {
  return !last_run || whole_seconds_between(*last_run, now) >= period_secs;
}

// Each job returns false when it found the settings lock poisoned: the thread then ends.
bool refresh_feeds(SchedulerContext& context) {
  unsigned ok = 0;
  unsigned failed = 0;
  // The built-in switches, not the ones the user may have changed in the window.
  for (FeedSource& feed : builtin_feeds(context.feed_hosts)) {
    if (!feed.enabled) continue;
    if (fetch_feed(*context.https, context.data_dir, feed, context.clock)) {
      ++ok;
    } else {
      ++failed;
    }
  }
  UtcTime finished = context.clock();
  if (!try_update_config(*context.store, [&](Config& config) { config.last_feeds_update = finished; })) return false;
  context.notices.send({std::string(FEEDS_NOTICE_TITLE), fmt::format("daily refresh: {} ok, {} failed", ok, failed)});
  return true;
}

bool note_table_check(SchedulerContext& context) {
  UtcTime now = context.clock();
  if (!try_update_config(*context.store, [&](Config& config) { config.last_lokar_update = now; })) return false;
  context.notices.send({std::string(LOKAR_NOTICE_TITLE), std::string(LOKAR_NOTICE_BODY)});
  return true;
}

}  // namespace

bool run_scheduler_pass(SchedulerContext& context) {
  std::optional<Config> config = try_config_snapshot(*context.store);
  if (!config) return false;
  UtcTime now = context.clock();
  if (config->auto_feeds_daily && is_due(config->last_feeds_update, now, FEEDS_REFRESH_SECS) && !refresh_feeds(context))
    return false;
  if (config->auto_lokar_monthly && is_due(config->last_lokar_update, now, LOKAR_CHECK_SECS) &&
      !note_table_check(context))
    return false;
  return true;
}

void run_scheduler(SchedulerContext context) {
  for (;;) {
    context.wait();
    if (!run_scheduler_pass(context)) {
      // Fatal for this thread only: the rest of the program goes on.
      std::fprintf(stderr, "fatal: settings lock poisoned; the scheduler thread ends\n");
      return;
    }
  }
}

}  // namespace hm
