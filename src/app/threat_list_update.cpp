/*
 * Downloads the enabled threat feeds on a detached thread and hands the results back through a
 * shared ThreatListRun. Starting copies the enabled sources with their indices. The thread fetches
 * them one by one and then fills the run under its mutex. Collecting, when the run is done, copies
 * fetch times back to the sources, writes the status line and drops the run. Until then, a new
 * start does nothing.
 */
#include "app/threat_list_update.hpp"

#include <expected>

#include <fmt/format.h>

#include "core/threads.hpp"

namespace hm {

namespace {

struct FeedJob {
  // The source's position in app.feed_sources at start, used to write its fetch time back.
  std::size_t index;
  FeedSource source;
};

void download_lists(std::shared_ptr<ThreatListRun> run, std::vector<FeedJob> jobs,
                    std::shared_ptr<const HttpsClient> https, std::filesystem::path data_dir, UtcClock clock) {
  unsigned ok = 0, failed = 0;
  std::optional<std::string> first_failure;
  std::vector<std::pair<std::size_t, UtcTime>> fetched;
  for (FeedJob& job : jobs) {
    // Without a client every job fails with "no download client".
    const std::expected<void, std::string> outcome = https ? fetch_feed(*https, data_dir, job.source, clock)
                                                           : std::unexpected(std::string("no download client"));
    if (outcome) {
      ++ok;
      // On success, fetched_at on the job's source is read as set.
      fetched.emplace_back(job.index, *job.source.fetched_at);
    } else {
      ++failed;
      // Only the first failure is kept, as "{name}: {error}".
      if (!first_failure) first_failure = fmt::format("{}: {}", job.source.name, outcome.error());
    }
  }
  // All results and done are written under one lock, so collecting sees either none or all of
  // them.
  std::lock_guard lock(run->mutex);
  run->ok = ok;
  run->failed = failed;
  run->first_failure = std::move(first_failure);
  run->fetched = std::move(fetched);
  run->done = true;
}

}  // namespace

void start_threat_list_update(FirewallApp& app) {
  // A run that is still in the pointer, even one finished but not yet collected, blocks a new
  // start.
  if (app.threat_list_run) return;
  std::vector<FeedJob> jobs;
  for (std::size_t i = 0; i < app.feed_sources.size(); ++i)
    if (app.feed_sources[i].enabled) jobs.push_back({i, app.feed_sources[i]});
  app.threat_list_run = std::make_shared<ThreatListRun>();
  // The thread gets its own reference to the run and copies of the client, folder and clock, so it
  // reads nothing from the application object.
  start_detached_thread("threat-list download", download_lists, app.threat_list_run, std::move(jobs),
                        app.platform.https, app.platform.data_dir, app.platform.utc_clock);
}

bool threat_list_update_running(const FirewallApp& app) { return app.threat_list_run != nullptr; }

void collect_threat_list_update(FirewallApp& app) {
  if (!app.threat_list_run) return;
  {
    std::lock_guard lock(app.threat_list_run->mutex);
    const ThreatListRun& run = *app.threat_list_run;
    // An unfinished run is kept and checked again on a later call.
    if (!run.done) return;
    for (const auto& [index, fetched_at] : run.fetched)
      if (index < app.feed_sources.size()) app.feed_sources[index].fetched_at = fetched_at;
    app.status_line = fmt::format("threat feeds: {} ok, {} failed", run.ok, run.failed);
    if (run.first_failure) app.status_line += fmt::format(" ({})", *run.first_failure);
  }
  // The run is released after the lock's scope ends, since the mutex lives inside the run.
  app.threat_list_run.reset();
}

}  // namespace hm
