/*
 * Tests run_scheduler_pass and run_scheduler. From the SettingsStore's two switches and two
 * stamps, these decide whether a daily feed refresh or a monthly check is due. Once the work is
 * done they write the new stamp to the store and to config.json, and only then send a notice over
 * a channel. The fixture wires a SchedulerContext with a temporary data folder, a settable
 * TestClock, and an HTTPS client that trusts the test server. Its feed hosts point either at that
 * server or at a closed loopback port, where every download fails fast. Tests run single passes at
 * chosen times through pass_at; the thread tests replace wait to count or block the waits between
 * passes.
 */
#include "feeds/scheduler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "platform/linux/https_client_curl.hpp"
#include "test_server.hpp"

namespace hm {
namespace {

using test::TempDir;
using test::TestHttpsServer;

// Durations in seconds, added to times with add_seconds.
constexpr std::int64_t HOUR = 3600;
constexpr std::int64_t DAY = 86'400;
const UtcTime START{1'796'000'000, 0};

// The store starts from the given config and an empty blocklist. Nothing reaches config.json until
// a stamp is written, which is why some tests find the file absent.
std::shared_ptr<SettingsStore> make_store(const std::filesystem::path& data_dir, Config config) {
  return std::make_shared<SettingsStore>(std::move(config), Blocklist{}, data_dir / "config.json",
                                         data_dir / "blocklist.json");
}

// A clock the test sets; each reading may move it on by a step, to tell readings apart.
struct TestClock {
  std::mutex mutex;
  UtcTime now = START;
  // Zero keeps the clock still, so every reading returns the same time.
  std::int64_t step_secs = 0;

  UtcClock as_clock() {
    // Each reading returns the current time and then moves it on. With step_secs 1 the readings
    // are START, START+1, START+2 and so on. The mutex is needed because the scheduler's thread
    // may read while the test sets the time.
    return [this] {
      std::lock_guard lock(mutex);
      UtcTime reading = now;
      now = add_seconds(now, step_secs);
      return reading;
    };
  }
  void set(UtcTime t) {
    std::lock_guard lock(mutex);
    now = t;
  }
};

struct SchedulerTest : ::testing::Test {
  TempDir data;
  TestClock clock;
  Receiver<SchedulerNotice> notices;
  SchedulerContext context;

  // Both feed hosts get the same value, so every built-in list is fetched from that one host.
  void start(Config config, std::string feed_host = TestHttpsServer::instance().host()) {
    auto [tx, rx] = make_channel<SchedulerNotice>();
    notices = std::move(rx);
    HttpsClientOptions options;
    options.trusted_roots_pem = TestHttpsServer::instance().ca_pem();
    context.data_dir = data.path();
    context.store = make_store(data.path(), std::move(config));
    context.notices = std::move(tx);
    context.https = make_curl_https_client(options);
    context.feed_hosts = {feed_host, feed_host};
    context.clock = clock.as_clock();
    // Only run_scheduler waits between passes. A single pass that called wait would fail the test
    // here.
    context.wait = [] { FAIL() << "a pass must not wait"; };
  }

  // Runs one pass at `t` and returns the notices it sent as "title: body".
  std::vector<std::string> pass_at(UtcTime t) {
    clock.set(t);
    run_scheduler_pass(context);
    std::vector<std::string> sent;
    while (auto notice = notices.try_recv()) sent.push_back(notice->title + ": " + notice->body);
    return sent;
  }

  Config settings() { return config_snapshot(*context.store); }
};

Config switched_on(bool feeds, bool lokar) {
  Config config = default_config();
  config.auto_feeds_daily = feeds;
  config.auto_lokar_monthly = lokar;
  return config;
}

TEST_F(SchedulerTest, WithBothSwitchesOffNothingHappens) {
  const UtcTime earlier{1'000'000'000, 0};
  Config config = switched_on(false, false);
  config.last_lokar_update = earlier;
  start(config);
  // Even after 400 days, with an old monthly stamp present, a pass with both switches off sends
  // nothing and writes nothing.
  for (std::int64_t days : {0, 1, 31, 400}) EXPECT_TRUE(pass_at(add_seconds(START, days * DAY)).empty());
  EXPECT_EQ(settings().last_feeds_update, std::nullopt);
  EXPECT_EQ(settings().last_lokar_update, earlier);
  EXPECT_FALSE(std::filesystem::exists(data.path() / "feeds"));
  EXPECT_FALSE(std::filesystem::exists(data.path() / "config.json"));
}

TEST_F(SchedulerTest, DailyRefreshFetchesTheThreeEnabledBuiltinListsAndStampsAfterwards) {
  start(switched_on(true, false));
  // The fourth built-in list is disabled, so three downloads take place.
  clock.step_secs = 1;  // every reading one second later than the last
  EXPECT_THAT(pass_at(START), ::testing::ElementsAre("Threat feeds: daily refresh: 3 ok, 0 failed"));

  std::filesystem::path feeds = data.path() / "feeds";
  for (const char* file : {"spamhaus-asn-drop.json", "spamhaus-drop-v4.json", "spamhaus-drop-v6.json"}) {
    EXPECT_TRUE(std::filesystem::exists(feeds / file)) << file;
  }
  EXPECT_EQ(read_file(feeds / "spamhaus-drop-v6.json").value(), "list at /drop/drop_v6.json\n");
  EXPECT_FALSE(std::filesystem::exists(feeds / "firehol-level1.netset"));
  // Readings: the pass's own at START, one per download, then the stamp after the downloads.
  EXPECT_THAT(read_file(feeds / "spamhaus-drop-v6.meta.json").value(), ::testing::HasSubstr(format_rfc3339(add_seconds(START, 3))));
  // The stamp is the fifth reading, START+4, not the pass's START. The refresh is therefore dated
  // from when the downloads ended.
  EXPECT_EQ(settings().last_feeds_update, add_seconds(START, 4));
  EXPECT_EQ(load_config(data.path() / "config.json").last_feeds_update, add_seconds(START, 4));
}

TEST_F(SchedulerTest, ARefreshWhereEveryListFailsStillStampsAndWaitsADay) {
  // Nothing listens on port 1 of the loopback address.
  start(switched_on(true, false), "127.0.0.1:1");
  EXPECT_THAT(pass_at(START), ::testing::ElementsAre("Threat feeds: daily refresh: 0 ok, 3 failed"));
  // The refresh is stamped even when every list fails, so a dead network does not bring a retry at
  // every pass.
  EXPECT_EQ(settings().last_feeds_update, START);
  EXPECT_TRUE(pass_at(add_seconds(START, 15 * 60)).empty());
  // A day less one second after the stamp is too early; exactly one day after, the refresh is due.
  EXPECT_TRUE(pass_at(add_seconds(START, DAY - 1)).empty());
  EXPECT_THAT(pass_at(add_seconds(START, DAY)), ::testing::ElementsAre("Threat feeds: daily refresh: 0 ok, 3 failed"));
  EXPECT_EQ(settings().last_feeds_update, add_seconds(START, DAY));
}

TEST_F(SchedulerTest, AStampInTheFutureDelaysTheRefresh) {
  Config config = switched_on(true, false);
  // With the stamp an hour ahead, the next refresh falls at stamp plus a day, which is START plus
  // 25 hours. Until then no pass starts it.
  config.last_feeds_update = add_seconds(START, HOUR);
  start(config, "127.0.0.1:1");
  EXPECT_TRUE(pass_at(START).empty());
  EXPECT_TRUE(pass_at(add_seconds(START, 25 * HOUR - 1)).empty());
  EXPECT_EQ(pass_at(add_seconds(START, 25 * HOUR)).size(), 1u);
}

TEST_F(SchedulerTest, MonthlyCheckOnlyNotesTheTime) {
  start(switched_on(false, true));
  EXPECT_THAT(pass_at(START), ::testing::ElementsAre("Lokar update: monthly check noted; embedded table still current"));
  EXPECT_EQ(settings().last_lokar_update, START);
  EXPECT_EQ(load_config(data.path() / "config.json").last_lokar_update, START);
  EXPECT_FALSE(std::filesystem::exists(data.path() / "feeds"));
  // The monthly check is due 30 days after its stamp, to the second, like the daily check after
  // one day.
  EXPECT_TRUE(pass_at(add_seconds(START, 30 * DAY - 1)).empty());
  EXPECT_EQ(pass_at(add_seconds(START, 30 * DAY)).size(), 1u);
  EXPECT_EQ(settings().last_lokar_update, add_seconds(START, 30 * DAY));
}

TEST_F(SchedulerTest, BothJobsInOnePassDailyFirst) {
  start(switched_on(true, true), "127.0.0.1:1");
  EXPECT_THAT(pass_at(START), ::testing::ElementsAre("Threat feeds: daily refresh: 0 ok, 3 failed",
                                                     "Lokar update: monthly check noted; embedded table still current"));
}

TEST_F(SchedulerTest, SwitchingTheRefreshOnRunsItAtTheNextPass) {
  start(switched_on(false, false), "127.0.0.1:1");
  EXPECT_TRUE(pass_at(START).empty());
  // The switch is read from the store at each pass. With no stamp ever written, the refresh is due
  // at the next pass, 900 seconds later.
  update_config(*context.store, [](Config& c) { c.auto_feeds_daily = true; });
  EXPECT_EQ(pass_at(add_seconds(START, 900)).size(), 1u);
}

TEST_F(SchedulerTest, StampsAreKeptWhenTheGuiHasGone) {
  start(switched_on(false, true));
  { auto gone = std::move(notices); }
  run_scheduler_pass(context);
  EXPECT_EQ(settings().last_lokar_update, START);
}

// A poisoned settings lock is fatal for the thread that meets it: the scheduler's thread ends,
// the program goes on.
TEST_F(SchedulerTest, APoisonedSettingsLockEndsOnlyTheSchedulerThread) {
  start(switched_on(true, true), "127.0.0.1:1");
  context.store->mark_poisoned();
  int waits = 0;
  context.wait = [&waits] { ++waits; };
  // run_scheduler gets its own copy of the context and must end by itself for join to return. It
  // waits once before its first pass, then meets the poisoned lock and returns.
  std::thread(run_scheduler, context).join();
  EXPECT_EQ(waits, 1);
  EXPECT_FALSE(notices.try_recv());
  // No stamp reached the disk, and no notice was sent.
  EXPECT_FALSE(std::filesystem::exists(data.path() / "config.json"));
}

TEST_F(SchedulerTest, ALockPoisonedDuringAPassEndsTheThreadBeforeTheStamp) {
  start(switched_on(false, true));
  std::shared_ptr<SettingsStore> store = context.store;
  int readings = 0;
  // The pass reads the clock once at its start and once for the stamp: the lock is poisoned
  // in between, as by another thread that failed while writing.
  context.clock = [&readings, store] {
    // The second reading is the one for the stamp; poisoning there stops the pass before it
    // writes.
    if (++readings == 2) store->mark_poisoned();
    return START;
  };
  int waits = 0;
  context.wait = [&waits] { ++waits; };
  std::thread(run_scheduler, context).join();
  EXPECT_EQ(waits, 1);
  // A third reading would mean the thread went on after the poisoned lock.
  EXPECT_EQ(readings, 2);
  EXPECT_FALSE(notices.try_recv());  // the notice follows the stamp, which was never written
  EXPECT_FALSE(std::filesystem::exists(data.path() / "config.json"));
}

TEST_F(SchedulerTest, TheThreadWaitsBeforeEveryPass) {
  start(switched_on(false, true));
  // The stamp as each wait begins: unset at the first (no pass at start), set at the second.
  struct Seen {
    std::mutex mutex;
    std::vector<std::optional<UtcTime>> stamps;
    std::promise<void> two_waits;
    std::promise<void> never;
  };
  // The thread is detached and outlives this test, so the lambda holds Seen and the store through
  // shared pointers.
  auto seen = std::make_shared<Seen>();
  std::shared_ptr<SettingsStore> store = context.store;
  context.wait = [seen, store] {
    std::size_t count;
    {
      std::lock_guard lock(seen->mutex);
      // The stamp is read as each wait begins, which shows whether a pass has run before it.
      seen->stamps.push_back(config_snapshot(*store).last_lokar_update);
      count = seen->stamps.size();
    }
    if (count == 2) {
      seen->two_waits.set_value();
      seen->never.get_future().wait();  // the thread lives on with the process, as in the program
    }
  };
  std::thread(run_scheduler, context).detach();
  // A 30-second bound turns a scheduler that never waits twice into a failure instead of a hang.
  ASSERT_EQ(seen->two_waits.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Taking the lock orders these reads after the thread's writes.
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->stamps[0], std::nullopt);
  EXPECT_EQ(seen->stamps[1], START);
}

}  // namespace
}  // namespace hm
