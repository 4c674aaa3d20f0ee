#pragma once
// The scheduler thread: every 15 minutes it runs the daily threat-list refresh and the monthly
// IP-table check when the user has switched them on and they are due, records when each ran in
// the settings, and tells the GUI.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "config/settings_store.hpp"
#include "core/channel.hpp"
#include "core/utc_time.hpp"
#include "feeds/threat_lists.hpp"
#include "platform/https_client.hpp"

namespace hm {

struct SchedulerNotice {
  std::string title;
  std::string body;
};

inline constexpr std::chrono::seconds SCHEDULER_WAIT{900};
inline constexpr std::int64_t FEEDS_REFRESH_SECS = 86'400;
inline constexpr std::int64_t LOKAR_CHECK_SECS = 2'592'000;

inline constexpr std::string_view FEEDS_NOTICE_TITLE = "Threat feeds";
inline constexpr std::string_view LOKAR_NOTICE_TITLE = "Lokar update";
inline constexpr std::string_view LOKAR_NOTICE_BODY = "monthly check noted; embedded table still current";

// What one scheduler thread works with. The clock and the wait are replaced in tests.
struct SchedulerContext {
  std::filesystem::path data_dir;
  std::shared_ptr<SettingsStore> store;
  Sender<SchedulerNotice> notices;
  std::shared_ptr<const HttpsClient> https;
  FeedHosts feed_hosts;
  UtcClock clock = system_utc_clock();
  std::function<void()> wait = [] { std::this_thread::sleep_for(SCHEDULER_WAIT); };
};

// The thread body: forever, wait and then run one pass, so the first pass comes one wait
// after the start, never at once. A poisoned settings lock is fatal for this thread alone: the
// function then returns (the thread ends) and the rest of the program goes on.
void run_scheduler(SchedulerContext context);

// One pass: the daily refresh, then the monthly check, each only when switched on and due.
// False when the settings lock was found poisoned (the pass stops there).
bool run_scheduler_pass(SchedulerContext& context);

}  // namespace hm
