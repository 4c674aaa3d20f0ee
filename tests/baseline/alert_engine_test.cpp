/*
 * Tests the engine that learns, for each executable path, which countries, AS numbers and ports it
 * connects to, and that raises, blocks and announces novel connections while enforcing. Each test
 * sets the baseline mode through the fixture's configuration and locks the engine from the
 * fixture's handle. It feeds connections built by make_conn and then checks the returned alerts,
 * the in-memory blocks and notices, and the JSON files the engine writes in the test directory.
 * Advancing the fixture's monotonic clock with mono.advance drives the notice window and the write
 * throttle.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "baseline/alert_engine.hpp"
#include "baseline/baseline_learning.hpp"
#include "monitor/connection.hpp"
#include "../support/learning_fixture.hpp"

namespace hm {
namespace {

using namespace std::chrono_literals;
using test::ConnSpec;
using test::kLearningStart;
using test::make_conn;

class AlertEngineTest : public test::LearningFixture {
 protected:
  // A profile that knows DE, AS3320 and port 443 for the default executable.
  void seed_known_profile(AlertEngine& engine) {
    AppProfile p;
    p.countries = {"DE"};
    p.asns = {3320};
    p.ports = {443};
    p.first_seen = p.last_seen = kLearningStart;
    p.connections = 1;
    // Writing straight into the in-memory baseline does not go through observe_connection, so
    // nothing reaches disk; the enforcing tests rely on this when they expect no baseline.json.
    engine.baseline.apps[ConnSpec{}.exe] = p;
  }
};

// Keeps the order of the alerts, so the comparisons also check the order in which kinds are
// raised.
std::vector<AlertKind> kinds_of(const std::vector<Alert>& alerts) {
  std::vector<AlertKind> out;
  for (const auto& a : alerts) out.push_back(a.kind);
  return out;
}

std::vector<AlertStatus> statuses_of(const std::vector<Alert>& alerts) {
  std::vector<AlertStatus> out;
  for (const auto& a : alerts) out.push_back(a.status);
  return out;
}

// No set_mode call here, so the fixture's starting configuration is taken as the Off mode.
TEST_F(AlertEngineTest, OffModeLearnsNothingAndWritesNothing) {
  auto engine = alerts->lock();
  const auto result = observe_connection(*engine, make_conn({}));
  EXPECT_TRUE(result.alerts.empty());
  EXPECT_FALSE(result.alert_blocks_changed);
  EXPECT_TRUE(engine->baseline.apps.empty());
  EXPECT_FALSE(file_text("baseline.json"));
  EXPECT_FALSE(file_text("alerts.json"));
}

// A single learned connection writes both files, even though the alerts file still has nothing but
// next_id 0. The layout uses two-space indents, one array element per line, UTC times ending in Z
// and no trailing newline.
TEST_F(AlertEngineTest, LearningWritesBothFilesAtOnceInTheirLayout) {
  set_mode(BaselineMode::Learning);
  auto engine = alerts->lock();
  EXPECT_TRUE(observe_connection(*engine, make_conn({})).alerts.empty());
  EXPECT_EQ(file_text("baseline.json"), R"({
  "apps": {
    "C:\\Apps\\tool.exe": {
      "countries": [
        "DE"
      ],
      "asns": [
        3320
      ],
      "ports": [
        443
      ],
      "first_seen": "2027-01-15T08:00:00Z",
      "last_seen": "2027-01-15T08:00:00Z",
      "connections": 1
    }
  }
})");
  EXPECT_EQ(file_text("alerts.json"), "{\n  \"next_id\": 0,\n  \"alerts\": []\n}");
}

TEST_F(AlertEngineTest, LearningTakesEveryConnectionAsItComes) {
  set_mode(BaselineMode::Learning);
  auto engine = alerts->lock();
  // No country or AS number: only the port is learned. An empty path is a profile too.
  observe_connection(*engine, make_conn({.exe = "", .port = 53, .country = {}, .asn = {}}));
  // An earlier time still becomes last_seen; first_seen stays.
  observe_connection(*engine, make_conn({.exe = "", .port = 80, .at = add_seconds(kLearningStart, -5)}));
  // Trace: the first connection adds only port 53. The second uses the default country DE and port
  // 80, which gives countries {DE}, ports {53, 80} and connections 2.
  const AppProfile& empty_path = engine->baseline.apps.at("");
  EXPECT_EQ(empty_path.countries, std::set<std::string>{"DE"});
  EXPECT_EQ(empty_path.ports, (std::set<std::uint16_t>{53, 80}));
  EXPECT_EQ(empty_path.first_seen, kLearningStart);
  // last_seen is the time of the latest observed connection, not the greatest time seen, so it
  // moves five seconds backwards.
  EXPECT_EQ(empty_path.last_seen, add_seconds(kLearningStart, -5));
  EXPECT_EQ(empty_path.connections, 2u);

  // The connection count saturates at the uint64 maximum instead of wrapping around to zero.
  engine->baseline.apps[""].connections = std::numeric_limits<std::uint64_t>::max();
  observe_connection(*engine, make_conn({.exe = ""}));
  EXPECT_EQ(engine->baseline.apps.at("").connections, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(AlertEngineTest, EnforcingWithoutProfileRaisesOneNewAppAlert) {
  set_mode(BaselineMode::Enforcing);
  auto engine = alerts->lock();
  seed_known_profile(*engine);
  // Another letter case is another application; everything about it is new, yet one alert.
  const auto result = observe_connection(
      *engine, make_conn({.exe = "c:\\apps\\TOOL.exe", .port = 8443, .country = "FR", .asn = 64500}));
  // The app is unknown, so a single NewApp alert covers everything; the new country, AS number and
  // port get no alerts of their own.
  ASSERT_EQ(result.alerts.size(), 1u);
  const Alert& a = result.alerts[0];
  // Ids are next_id plus one, so the first alert of an empty list gets 1.
  EXPECT_EQ(a.id, 1u);
  EXPECT_EQ(a.kind, AlertKind::NewApp);
  EXPECT_EQ(a.status, AlertStatus::Blocked);
  EXPECT_TRUE(a.blocked_installed);
  EXPECT_EQ(a.ts, kLearningStart);
  EXPECT_EQ(a.org, "Org 64500");
  // The path lies in none of the special folders and the executable is untrusted, so
  // alert_severity gives 1.
  EXPECT_EQ(a.severity, 1);
  EXPECT_TRUE(result.alert_blocks_changed);
  // The block pair holds the path exactly as reported, with its letter case kept, and the parsed
  // remote address.
  EXPECT_EQ(engine->blocks, (std::vector<AlertBlock>{{"c:\\apps\\TOOL.exe", parse_ip("198.51.100.7").value()}}));
  // The notice text has the file name, the alert kind, the remote address and port, and the
  // country in parentheses.
  EXPECT_EQ(take_notices(*engine),
            (std::vector<Notice>{{"Harrowmark alert", "tool.exe new app -> 198.51.100.7:8443 (FR)"}}));
  // take_notices empties the queue, so a second call returns nothing.
  EXPECT_TRUE(take_notices(*engine).empty());
  EXPECT_FALSE(engine->baseline.apps.contains("c:\\apps\\TOOL.exe"));  // alerts never teach the profile
}

// Each row sets the three novelty policies and the trusted-publisher policy on a fresh engine. A
// trusted executable uses trusted_policy in place of all three; an untrusted one ignores it, as
// the notify-only row shows.
TEST_F(AlertEngineTest, EnforcingDecisionTable) {
  using P = PolicyAction;
  using K = AlertKind;
  using S = AlertStatus;
  // Taken together, the rows show a single notice per connection, and only when something was
  // blocked; it names the first alert's kind. A Notify policy alone gives Open alerts and no
  // notice.
  struct Case {
    const char* name;
    P country, asn, port;
    bool trusted;
    P trusted_policy;
    std::vector<K> kinds;
    std::vector<S> statuses;
    std::size_t blocks;
    std::vector<Notice> notices;
    // The seeded count is 1, plus one for each kind whose policy comes out as Ignore. For example,
    // the notify-and-block row ignores only the AS number, so 1 + 1 = 2.
    std::uint64_t connections;  // of the profile afterwards
  } cases[] = {
      {"all ignored", P::Ignore, P::Ignore, P::Ignore, false, P::Notify, {}, {}, 0, {}, 4},
      {"notify and block",
       P::Notify,
       P::Ignore,
       P::BlockNotify,
       false,
       P::Notify,
       {K::NewCountry, K::NewPort},
       {S::Open, S::Blocked},
       1,
       {{"Harrowmark alert", "tool.exe new country -> 203.0.113.9:8443 (FR)"}},
       2},
      {"notify only", P::Notify, P::Notify, P::Notify, false, P::BlockNotify,
       {K::NewCountry, K::NewAsn, K::NewPort}, {S::Open, S::Open, S::Open}, 0, {}, 1},
      {"block all kinds",
       P::BlockNotify,
       P::BlockNotify,
       P::BlockNotify,
       false,
       P::Ignore,
       {K::NewCountry, K::NewAsn, K::NewPort},
       {S::Blocked, S::Blocked, S::Blocked},
       1,
       {{"Harrowmark alert", "tool.exe new country -> 203.0.113.9:8443 (FR)"}},
       1},
      {"trusted publisher ignored", P::BlockNotify, P::BlockNotify, P::BlockNotify, true, P::Ignore, {}, {}, 0, {}, 4},
      {"trusted publisher blocked",
       P::Ignore,
       P::Ignore,
       P::Ignore,
       true,
       P::BlockNotify,
       {K::NewCountry, K::NewAsn, K::NewPort},
       {S::Blocked, S::Blocked, S::Blocked},
       1,
       {{"Harrowmark alert", "tool.exe new country -> 203.0.113.9:8443 (FR)"}},
       1},
  };
  // Each case gets its own numbered directory, so files written by one engine cannot be loaded by
  // the next.
  int n = 0;
  for (const Case& c : cases) {
    set_baseline([&](Config& cfg) {
      cfg.baseline.mode = BaselineMode::Enforcing;
      cfg.baseline.policy_new_country = c.country;
      cfg.baseline.policy_new_asn = c.asn;
      cfg.baseline.policy_new_port = c.port;
      cfg.policy_trusted_publisher = c.trusted_policy;
    });
    auto handle = load_alert_engine(dir.path() / std::to_string(++n), store, mono.clock(), utc.clock());
    // The trusted list is given in lower case, yet it applies to the default executable's
    // mixed-case path.
    if (c.trusted) set_trusted_exes(*handle, {"c:\\apps\\tool.exe"});
    auto engine = handle->lock();
    seed_known_profile(*engine);
    const auto result =
        observe_connection(*engine, make_conn({.remote = "203.0.113.9", .port = 8443, .country = "FR", .asn = 64500}));
    EXPECT_EQ(kinds_of(result.alerts), c.kinds) << c.name;
    EXPECT_EQ(statuses_of(result.alerts), c.statuses) << c.name;
    EXPECT_EQ(result.alert_blocks_changed, c.blocks > 0) << c.name;
    // Blocking all three kinds still installs a single block, because there is one block per
    // executable and remote pair.
    EXPECT_EQ(engine->blocks.size(), c.blocks) << c.name;
    EXPECT_EQ(engine->notices, c.notices) << c.name;
    const AppProfile& profile = engine->baseline.apps.at(ConnSpec{}.exe);
    EXPECT_EQ(profile.connections, c.connections) << c.name;
    // Any ignored kind learns the whole connection; no ignored kind learns nothing.
    EXPECT_EQ(profile.ports.contains(8443), c.connections > 1) << c.name;
    EXPECT_EQ(profile.countries.contains("FR"), c.connections > 1) << c.name;
  }
}

// While enforcing, a known connection, an empty path and a connection with no country or AS number
// change nothing at all: no alert, no file, no id used.
TEST_F(AlertEngineTest, KnownConnectionsAndEmptyPathsChangeNothingWhileEnforcing) {
  set_mode(BaselineMode::Enforcing);
  auto engine = alerts->lock();
  seed_known_profile(*engine);
  EXPECT_TRUE(observe_connection(*engine, make_conn({})).alerts.empty());
  EXPECT_TRUE(observe_connection(*engine, make_conn({.exe = ""})).alerts.empty());
  // Without a country or AS number only the port can be new.
  EXPECT_TRUE(observe_connection(*engine, make_conn({.country = {}, .asn = {}})).alerts.empty());
  EXPECT_FALSE(file_text("baseline.json"));
  EXPECT_FALSE(file_text("alerts.json"));
  EXPECT_EQ(engine->alerts.next_id, 0u);
}

// A process whose path could not be read is not a connection without a path: it is alerted on
// as an application of its own, so that running from such a path hides nothing.
TEST_F(AlertEngineTest, AnUnreadablePathIsAnUnknownApplicationWhileEnforcing) {
  set_mode(BaselineMode::Enforcing);
  auto engine = alerts->lock();
  seed_known_profile(*engine);
  // UNREADABLE_PATH is a marker distinct from the empty path; the empty path was shown above to be
  // skipped.
  const auto result = observe_connection(*engine, make_conn({.exe = std::string(UNREADABLE_PATH)}));
  EXPECT_EQ(kinds_of(result.alerts), std::vector<AlertKind>{AlertKind::NewApp});
  // The marker is stored unchanged as the alert's path.
  EXPECT_EQ(engine->alerts.alerts.at(0).exe_path, UNREADABLE_PATH);
}

// No profile is seeded, so both connections raise NewApp blocks on the same executable and remote
// pair.
TEST_F(AlertEngineTest, RepeatedBlockOfOnePairKeepsOneBlockAndTellsTheFrameEachTime) {
  set_mode(BaselineMode::Enforcing);
  {
    auto engine = alerts->lock();
    const auto first = observe_connection(*engine, make_conn({}));
    const auto second = observe_connection(*engine, make_conn({.port = 80}));
    EXPECT_TRUE(first.alert_blocks_changed);
    // The flag is still true on the second call, even though the block list ends up unchanged.
    EXPECT_TRUE(second.alert_blocks_changed);
    EXPECT_EQ(statuses_of(engine->alerts.alerts),
              (std::vector<AlertStatus>{AlertStatus::Blocked, AlertStatus::Blocked}));
    EXPECT_EQ(engine->notices.size(), 1u);  // the second falls in the 60 s window
  }
  // The inner scope releases the lock first, since alert_blocks_snapshot takes the handle rather
  // than a locked engine.
  EXPECT_EQ(alert_blocks_snapshot(*alerts),
            (std::vector<AlertBlock>{{ConnSpec{}.exe, parse_ip(ConnSpec{}.remote).value()}}));
}

// A key is admitted when it is absent or its entry is at least 60 s old. Trace: admitted at 0 s,
// refused at 59 s, admitted again at 60 s.
TEST_F(AlertEngineTest, NoticeWindowHoldsAKeyFor60SecondsFromItsAdmission) {
  auto engine = alerts->lock();
  EXPECT_TRUE(alert_window_admit(*engine, "C:\\a.exe"));
  mono.advance(59s);
  EXPECT_FALSE(alert_window_admit(*engine, "C:\\a.exe"));  // refused: the entry is not renewed
  EXPECT_TRUE(alert_window_admit(*engine, "c:\\a.exe"));   // keys are exact bytes
  mono.advance(1s);
  EXPECT_TRUE(alert_window_admit(*engine, "C:\\a.exe"));
  // The lower-case key was admitted at 59 s, so at 60 s it is only 1 s old and is refused.
  EXPECT_FALSE(alert_window_admit(*engine, "c:\\a.exe"));
}

// The first notice comes at 0 s and the one at 59 s is dropped, so 1 is taken. At 60 s the window
// from 0 s has expired, giving 1 more.
TEST_F(AlertEngineTest, NoticesForOneExecutable59And60SecondsApart) {
  set_mode(BaselineMode::Enforcing);
  auto engine = alerts->lock();
  observe_connection(*engine, make_conn({.port = 1}));
  mono.advance(59s);
  observe_connection(*engine, make_conn({.port = 2}));
  EXPECT_EQ(take_notices(*engine).size(), 1u);
  mono.advance(1s);
  observe_connection(*engine, make_conn({.port = 3}));
  EXPECT_EQ(take_notices(*engine).size(), 1u);
}

TEST_F(AlertEngineTest, AlertListKeepsTheNewest1000AndIdsSaturate) {
  auto engine = alerts->lock();
  // 1001 default alerts: the oldest, id 1, is dropped once the list exceeds MAX_ALERTS, leaving
  // ids 2 to 1001.
  for (int i = 0; i < 1001; ++i) record_alert(*engine, Alert{});
  ASSERT_EQ(engine->alerts.alerts.size(), MAX_ALERTS);
  EXPECT_EQ(engine->alerts.alerts.front().id, 2u);
  EXPECT_EQ(engine->alerts.alerts.back().id, 1001u);
  EXPECT_EQ(engine->alerts.next_id, 1001u);

  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // At next_id max minus 1 the next id is max, and after that it stays at max, so the last two
  // alerts share an id.
  engine->alerts.next_id = kMax - 1;
  EXPECT_EQ(record_alert(*engine, Alert{}).id, kMax);
  EXPECT_EQ(record_alert(*engine, Alert{}).id, kMax);
  EXPECT_EQ(engine->alerts.next_id, kMax);
  // set_alert_status changes every alert carrying the id, so both saturated alerts change and the
  // one before them stays Open.
  set_alert_status(*engine, kMax, AlertStatus::AppBlocked);
  EXPECT_EQ(engine->alerts.alerts[MAX_ALERTS - 1].status, AlertStatus::AppBlocked);
  EXPECT_EQ(engine->alerts.alerts[MAX_ALERTS - 2].status, AlertStatus::AppBlocked);
  EXPECT_EQ(engine->alerts.alerts[MAX_ALERTS - 3].status, AlertStatus::Open);
}

TEST_F(AlertEngineTest, ThrottledChangesAreWrittenByTheTimedFlushAndAtClose) {
  set_mode(BaselineMode::Learning);
  auto engine = alerts->lock();
  // Trace: write at 0 s, change at 3 s held back, not due at 3 s, due at 10 s.
  observe_connection(*engine, make_conn({.port = 1}));  // the first save after start writes
  const auto first_write = file_text("baseline.json");
  mono.advance(3s);
  observe_connection(*engine, make_conn({.port = 2}));
  EXPECT_EQ(file_text("baseline.json"), first_write);
  EXPECT_FALSE(flush_baseline_if_due(*engine));
  mono.advance(7s);
  EXPECT_TRUE(flush_baseline_if_due(*engine));
  EXPECT_EQ(parse_baseline(*file_text("baseline.json")).value(), engine->baseline);
  // Once the pending change is written, nothing is due until another change.
  EXPECT_FALSE(flush_baseline_if_due(*engine));  // nothing left to write

  mono.advance(1s);
  observe_connection(*engine, make_conn({.port = 3}));
  flush_baseline(*engine);  // the close path ignores the throttle
  EXPECT_EQ(parse_baseline(*file_text("baseline.json")).value(), engine->baseline);

  // With the file removed and nothing pending, flush_baseline does not recreate it, and a later
  // timed flush finds nothing due.
  std::filesystem::remove(file("baseline.json"));
  flush_baseline(*engine);
  mono.advance(60s);
  EXPECT_FALSE(flush_baseline_if_due(*engine));
  EXPECT_FALSE(file_text("baseline.json")) << "nothing held back, nothing written";
}

TEST_F(AlertEngineTest, LearningEndsOnceItsTimeIsReached) {
  const UtcTime until = add_seconds(kLearningStart, 20);
  set_baseline([&](Config& c) {
    c.baseline.mode = BaselineMode::Learning;
    c.baseline.learn_until = until;
  });
  auto engine = alerts->lock();
  // The end time is inclusive: one second earlier does not end learning, and reaching it exactly
  // does.
  EXPECT_FALSE(end_learning_if_due(*engine, add_seconds(kLearningStart, 19)));
  EXPECT_TRUE(end_learning_if_due(*engine, until));
  // Ending learning writes Enforcing into config.json and keeps learn_until as it was.
  const Config saved = parse_config(*file_text("config.json")).value();
  EXPECT_EQ(saved.baseline.mode, BaselineMode::Enforcing);
  EXPECT_EQ(saved.baseline.learn_until, until);
  EXPECT_EQ(take_notices(*engine),
            (std::vector<Notice>{{"Harrowmark", "Baseline learning complete — now enforcing."}}));
  EXPECT_FALSE(end_learning_if_due(*engine, add_seconds(until, 100)));  // Enforcing stays

  // A second learning period in the same run ends without a second notice.
  set_mode(BaselineMode::Learning);
  // The completion notice is given at most once per engine, even when a later learning period
  // ends.
  EXPECT_TRUE(end_learning_if_due(*engine, add_seconds(until, 100)));
  EXPECT_TRUE(take_notices(*engine).empty());

  // Learning without an end never ends by itself.
  set_baseline([](Config& c) {
    c.baseline.mode = BaselineMode::Learning;
    c.baseline.learn_until.reset();
  });
  // A Learning mode with no learn_until is never switched over, however much time passes.
  EXPECT_FALSE(end_learning_if_due(*engine, add_seconds(until, 1'000'000)));
  EXPECT_EQ(config_snapshot(*store).baseline.mode, BaselineMode::Learning);
}

TEST_F(AlertEngineTest, AllowOnceUnblocksThePairUntilTheNextNovelConnection) {
  set_mode(BaselineMode::Enforcing);
  auto engine = alerts->lock();
  const Alert blocked = observe_connection(*engine, make_conn({})).alerts.at(0);
  mono.advance(10s);
  // Allow-once removes the block, marks the alert AllowedOnce and clears blocked_installed. The
  // alerts file is rewritten at once.
  allow_once_alert(*engine, blocked);
  EXPECT_TRUE(engine->blocks.empty());
  EXPECT_EQ(engine->alerts.alerts[0].status, AlertStatus::AllowedOnce);
  EXPECT_FALSE(engine->alerts.alerts[0].blocked_installed);
  EXPECT_EQ(parse_alerts_file(*file_text("alerts.json")).value(), engine->alerts);
  // Still no profile: the next connection is judged, and blocked, again.
  EXPECT_TRUE(observe_connection(*engine, make_conn({})).alert_blocks_changed);
  EXPECT_EQ(engine->blocks.size(), 1u);
}

TEST_F(AlertEngineTest, AddToBaselineLearnsTheAlertAndEndsItsNovelty) {
  set_baseline([](Config& c) {
    c.baseline.mode = BaselineMode::Enforcing;
    c.baseline.policy_new_port = PolicyAction::BlockNotify;
  });
  auto engine = alerts->lock();
  seed_known_profile(*engine);
  // Only the port is new, so a single NewPort alert is raised, and BlockNotify installs its block.
  const auto result = observe_connection(*engine, make_conn({.port = 8443, .at = add_seconds(kLearningStart, 30)}));
  ASSERT_EQ(kinds_of(result.alerts), std::vector<AlertKind>{AlertKind::NewPort});
  // Adding the alert removes its block and teaches the profile its port. last_seen takes the
  // alert's time, 30 s in, and connections goes from 1 to 2.
  add_alert_to_baseline(*engine, result.alerts[0]);
  EXPECT_TRUE(engine->blocks.empty());
  EXPECT_EQ(engine->alerts.alerts[0].status, AlertStatus::AddedToBaseline);
  EXPECT_FALSE(engine->alerts.alerts[0].blocked_installed);
  const AppProfile& profile = engine->baseline.apps.at(ConnSpec{}.exe);
  EXPECT_TRUE(profile.ports.contains(8443));
  EXPECT_EQ(profile.last_seen, add_seconds(kLearningStart, 30));
  EXPECT_EQ(profile.connections, 2u);
  // Once learned, the same port raises nothing.
  EXPECT_TRUE(observe_connection(*engine, make_conn({.port = 8443})).alerts.empty());
}

TEST_F(AlertEngineTest, SetAlertStatusKeepsTheInstalledFlag) {
  set_mode(BaselineMode::Enforcing);
  auto engine = alerts->lock();
  const Alert a = observe_connection(*engine, make_conn({})).alerts.at(0);
  // A status change leaves blocked_installed and the installed block as they were.
  set_alert_status(*engine, a.id, AlertStatus::CountryBlocked);
  EXPECT_EQ(engine->alerts.alerts[0].status, AlertStatus::CountryBlocked);
  EXPECT_TRUE(engine->alerts.alerts[0].blocked_installed);
  EXPECT_EQ(engine->blocks.size(), 1u);
}

TEST_F(AlertEngineTest, AlertsFileLayoutOfAnEngineAlert) {
  set_mode(BaselineMode::Enforcing);
  {
    auto engine = alerts->lock();
    // An IPv6 remote is written in its text form. A missing country, AS number and org become
    // null.
    observe_connection(*engine, make_conn({.remote = "2606:4700::1111", .country = {}, .asn = {}}));
  }
  EXPECT_EQ(file_text("alerts.json"), R"({
  "next_id": 1,
  "alerts": [
    {
      "id": 1,
      "ts": "2027-01-15T08:00:00Z",
      "kind": "NewApp",
      "exe_path": "C:\\Apps\\tool.exe",
      "process_name": "tool.exe",
      "remote": "2606:4700::1111",
      "remote_port": 443,
      "country": null,
      "asn": null,
      "org": null,
      "severity": 1,
      "status": "Blocked",
      "blocked_installed": true
    }
  ]
})");
  // The baseline file is written with the alerts file even though the NewApp alert taught it
  // nothing.
  EXPECT_EQ(file_text("baseline.json"), "{\n  \"apps\": {}\n}");
}

TEST_F(AlertEngineTest, StartUpReadsTheFilesItWrote) {
  set_mode(BaselineMode::Enforcing);
  {
    auto engine = alerts->lock();
    seed_known_profile(*engine);
    // b.exe has no profile, so this records a NewApp alert with id 1.
    observe_connection(*engine, make_conn({.exe = "C:\\Other\\b.exe"}));
  }
  AlertEngine before = *alerts->lock();
  // rebuild_engine reloads the engine from the files in the directory.
  rebuild_engine();
  auto engine = alerts->lock();
  EXPECT_EQ(engine->baseline, before.baseline);
  EXPECT_EQ(engine->alerts, before.alerts);
  EXPECT_TRUE(engine->blocks.empty());  // blocks live in memory only
  EXPECT_TRUE(engine->notices.empty());
  // next_id was kept in the alerts file, so numbering goes on from 1 to 2.
  EXPECT_EQ(record_alert(*engine, Alert{}).id, 2u);
}

TEST_F(AlertEngineTest, DamagedFilesStartEmptyAndAreCopiedAsideBeforeTheFirstWrite) {
  // A negative connection count and trailing text after the JSON both make the file unreadable.
  const std::string bad_baseline = R"({"apps": {"x": {"connections": -1}}})";
  const std::string bad_alerts = R"({"next_id": 3, "alerts": []} trailing)";
  ASSERT_TRUE(write_file_atomic(file("baseline.json"), bad_baseline));
  ASSERT_TRUE(write_file_atomic(file("alerts.json"), bad_alerts));
  rebuild_engine();
  set_mode(BaselineMode::Learning);
  {
    auto engine = alerts->lock();
    EXPECT_TRUE(engine->baseline.apps.empty());
    EXPECT_EQ(engine->alerts, AlertsFile{});
  }
  EXPECT_EQ(file_text("baseline.json"), bad_baseline);  // start-up leaves them as they are
  EXPECT_EQ(file_text("alerts.json"), bad_alerts);

  // The first write copies each unreadable file aside under a .bad- suffix with a timestamp, then
  // writes the current, emptied-and-relearned state.
  observe_connection(*alerts->lock(), make_conn({}));
  EXPECT_EQ(file_text("baseline.json.bad-20270115-080000"), bad_baseline);
  EXPECT_EQ(file_text("alerts.json.bad-20270115-080000"), bad_alerts);
  EXPECT_TRUE(parse_baseline(*file_text("baseline.json")).value().apps.contains(ConnSpec{}.exe));
  EXPECT_EQ(parse_alerts_file(*file_text("alerts.json")).value(), AlertsFile{});
}

}  // namespace
}  // namespace hm
