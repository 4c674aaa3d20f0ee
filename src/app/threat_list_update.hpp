#pragma once
// "Update threat lists": every enabled list is downloaded on a thread of its own, so a slow or
// silent server never holds the window; the frame takes the outcome in once all have ended.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/firewall_app.hpp"
#include "core/utc_time.hpp"

namespace hm {

struct ThreatListRun {
  std::mutex mutex;
  bool done = false;
  unsigned ok = 0;
  unsigned failed = 0;
  std::optional<std::string> first_failure;  // "{list}: {reason}"
  // Index in `feed_sources` and new fetch time of each list that was downloaded.
  std::vector<std::pair<std::size_t, UtcTime>> fetched;
};

// Starts the downloads of the enabled lists, in list order; nothing while a run is going on.
void start_threat_list_update(FirewallApp& app);

bool threat_list_update_running(const FirewallApp& app);

// Once the run has ended: the new fetch times go into `feed_sources` and the status line reads
// "threat feeds: {} ok, {} failed", followed by " ({list}: {reason})" of the first failure.
void collect_threat_list_update(FirewallApp& app);

}  // namespace hm
