/*
 * Tests the watch engine on the learning fixture's store, alert state and clocks. add_watch_entry
 * adds entries to the blocklist. watch_new_connection lets each Watch entry that covers a
 * connection's executable learn a snapshot of countries, ASNs, ports and remotes for 600 seconds,
 * then judges later connections against it. A deviation raises a WatchDeviation alert and a
 * notice, and also a deviation block when auto-block is on. Snapshot changes stay in memory until
 * close_due_snapshots writes blocklist.json; the fixture detects that write by deleting the file
 * and checking whether it comes back.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "../support/learning_fixture.hpp"
#include "baseline/baseline_learning.hpp"
#include "platform/system_services.hpp"
#include "watch/watch_checks.hpp"
#include "watch/watch_engine.hpp"

namespace hm {
namespace {

using namespace std::chrono_literals;
using test::ConnSpec;
using test::kLearningStart;
using test::make_conn;

class WatchEngineTest : public test::LearningFixture {
 protected:
  void SetUp() override {
    LearningFixture::SetUp();
    // The engine shares the fixture's store and alerts and takes the time from the fixture's UTC
    // clock.
    watch = make_watch_engine(store, alerts, make_system_file_system(), utc.clock());
  }

  // Deleting blocklist.json after the fixture's own change means blocklist_written later sees only
  // the engine's writes.
  std::uint64_t add_entry(std::string_view path, WatchPolicy policy = WatchPolicy::watch(),
                          AppRuleKind kind = AppRuleKind::Exe) {
    update_blocklist(*store, [&](Blocklist& b) { add_watch_entry(b, path, kind, policy, utc.now()); });
    std::filesystem::remove(file("blocklist.json"));
    return blocklist_snapshot(*store).watch.back().id;
  }
  void edit_entry(std::uint64_t id, const std::function<void(WatchEntry&)>& change) {
    update_blocklist(*store, [&](Blocklist& b) {
      for (auto& e : b.watch)
        if (e.id == id) change(e);
    });
    std::filesystem::remove(file("blocklist.json"));
  }
  // ADD_FAILURE marks the test failed but returns a default entry so the caller can go on.
  WatchEntry entry(std::uint64_t id) const {
    for (const auto& e : blocklist_snapshot(*store).watch)
      if (e.id == id) return e;
    ADD_FAILURE() << "no entry " << id;
    return {};
  }
  // True when blocklist.json was written since the last look; the look removes it.
  bool blocklist_written() {
    // remove returns true only when the file existed, and deleting it resets the check for the
    // next look.
    return std::filesystem::remove(file("blocklist.json"));
  }
  std::vector<Alert> alert_list() { return alerts->lock()->alerts.alerts; }
  // Taking the notices clears them, so a later call returns only newer ones.
  std::vector<Notice> notices() { return take_notices(*alerts->lock()); }

  // A complete snapshot that knows DE, AS3320, port 443 and 198.51.100.7.
  void freeze_known_snapshot(std::uint64_t id) {
    // Clearing learning_until marks the snapshot complete, so connections are judged at once
    // instead of being learned.
    edit_entry(id, [&](WatchEntry& e) {
      start_snapshot(e, utc.now());
      e.snapshot->countries = {"DE"};
      e.snapshot->asns = {3320};
      e.snapshot->ports = {443};
      e.snapshot->remotes = {parse_ip("198.51.100.7").value()};
      e.snapshot->learning_until.reset();
    });
  }

  WatchEngineHandle watch;
};

const WatchFlags kNoFlags{};
// kBothFlags sets both fields of WatchFlags; kNoFlags sets neither.
const WatchFlags kBothFlags{true, true};

TEST_F(WatchEngineTest, AddingAWatchEntry) {
  Blocklist b;
  add_watch_entry(b, "c:\\tools\\app.exe", AppRuleKind::Exe, WatchPolicy::watch(), kLearningStart);
  // A path differing only in case counts as the same entry: nothing is added and the first policy
  // stays.
  add_watch_entry(b, "C:\\Tools\\App.exe", AppRuleKind::Exe, WatchPolicy::block_all(), kLearningStart);
  add_watch_entry(b, "C:\\Tools", AppRuleKind::Folder, WatchPolicy::allow_only({"DE"}, {3320}), kLearningStart);
  ASSERT_EQ(b.watch.size(), 2u);
  EXPECT_EQ(b.watch_next_id, 2u);
  EXPECT_EQ(b.watch[0].policy, WatchPolicy::watch());  // the second policy was dropped
  const WatchEntry& folder = b.watch[1];
  EXPECT_EQ(folder.id, 2u);
  EXPECT_EQ(folder.kind, AppRuleKind::Folder);
  EXPECT_EQ(folder.policy, WatchPolicy::allow_only({"DE"}, {3320}));
  EXPECT_FALSE(folder.label);
  EXPECT_FALSE(folder.snapshot);
  EXPECT_FALSE(folder.auto_block_deviations);
  EXPECT_EQ(folder.created, kLearningStart);
  EXPECT_EQ(folder.updated, kLearningStart);

  // With the id counter at its maximum, new ids stay at the maximum and do not wrap to 0.
  b.watch_next_id = std::numeric_limits<std::uint64_t>::max();
  add_watch_entry(b, "a", AppRuleKind::Exe, WatchPolicy::watch(), kLearningStart);
  add_watch_entry(b, "b", AppRuleKind::Exe, WatchPolicy::watch(), kLearningStart);
  EXPECT_EQ(b.watch[2].id, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(b.watch[3].id, std::numeric_limits<std::uint64_t>::max());
}

// make_conn's defaults match this snapshot field for field, so an empty ConnSpec is not novel. A
// missing country or ASN is not novel either. "de" is novel because membership is exact and
// case-sensitive, and an IPv4-mapped IPv6 address is a different remote. deviation_text lists
// country, ASN, port and remote in that order.
TEST_F(WatchEngineTest, NoveltyIsExactMembershipPerField) {
  AppSnapshot s;
  s.countries = {"DE"};
  s.asns = {3320};
  s.ports = {443};
  s.remotes = {parse_ip("198.51.100.7").value()};
  struct Case {
    ConnSpec conn;
    Novelty expected;
    std::string text;
  } cases[] = {
      {{}, {}, ""},
      {{.remote = "2001:db8::1", .port = 8443, .country = "FR", .asn = 64500},
       {.new_country = "FR", .new_asn = 64500, .new_port = 8443, .new_remote = parse_ip("2001:db8::1").value()},
       "new country FR, new ASN 64500, new port 8443, new remote 2001:db8::1"},
      {{.country = {}, .asn = {}}, {}, ""},
      {{.port = 80, .country = {}, .asn = {}}, {.new_port = 80}, "new port 80"},
      {{.country = "de"}, {.new_country = "de"}, "new country de"},
      {{.remote = "::ffff:198.51.100.7"},
       {.new_remote = parse_ip("::ffff:198.51.100.7").value()},
       "new remote ::ffff:198.51.100.7"},
  };
  for (const Case& c : cases) {
    const Novelty n = check_novelty(make_conn(c.conn), s);
    EXPECT_EQ(n, c.expected) << c.text;
    EXPECT_EQ(n.empty(), c.text.empty()) << c.text;
    EXPECT_EQ(deviation_text(n), c.text);
  }
}

TEST_F(WatchEngineTest, SnapshotLearnsForTenMinutesThenJudges) {
  const auto id = add_entry("C:\\Apps\\tool.exe");
  // The first connection starts the snapshot at the current time with learning until 600 s later.
  // It is learned, not judged, so no flags come back.
  EXPECT_EQ(watch_new_connection(*watch, make_conn({})), kNoFlags);
  WatchEntry e = entry(id);
  ASSERT_TRUE(e.snapshot);
  EXPECT_EQ(e.snapshot->taken_at, kLearningStart);
  EXPECT_EQ(e.snapshot->learning_until, add_seconds(kLearningStart, 600));
  EXPECT_EQ(e.snapshot->connections_seen, 1u);
  EXPECT_EQ(e.snapshot->ports, std::set<std::uint16_t>{443});
  EXPECT_EQ(e.snapshot->countries, std::set<std::string>{"DE"});
  EXPECT_EQ(e.updated, kLearningStart);

  utc.advance_seconds(599);
  // At 599 s the entry is still learning. A connection without country or ASN adds only its
  // remote.
  watch_new_connection(*watch, make_conn({.remote = "203.0.113.1", .country = {}, .asn = {}}));
  // A burst in one frame: the snapshot changes in memory, the file is written by the frame's
  // timed work once.
  watch_new_connection(*watch, make_conn({.remote = "203.0.113.2", .port = 80}));
  EXPECT_FALSE(blocklist_written());
  // No snapshot closes, so it returns false, yet it still writes the pending in-memory changes
  // once.
  EXPECT_FALSE(close_due_snapshots(*watch));
  EXPECT_TRUE(blocklist_written());
  EXPECT_FALSE(close_due_snapshots(*watch));
  EXPECT_FALSE(blocklist_written()) << "a frame without changes writes nothing";
  e = entry(id);
  EXPECT_EQ(e.snapshot->connections_seen, 3u);
  EXPECT_EQ(e.snapshot->remotes.size(), 3u);
  EXPECT_EQ(e.snapshot->ports, (std::set<std::uint16_t>{80, 443}));
  EXPECT_TRUE(alert_list().empty());

  // Exactly at the end of learning the connection closes the snapshot and is judged.
  utc.advance_seconds(1);
  // At exactly 600 s learning has ended: this connection closes the snapshot and is judged instead
  // of learned. That is why connections_seen stays 3 and its remote is not added.
  EXPECT_EQ(watch_new_connection(*watch, make_conn({.remote = "203.0.113.50", .at = utc.now()})), kBothFlags);
  e = entry(id);
  EXPECT_FALSE(e.snapshot->learning_until);
  EXPECT_EQ(e.updated, add_seconds(kLearningStart, 600));
  EXPECT_EQ(e.snapshot->connections_seen, 3u);
  EXPECT_FALSE(e.snapshot->remotes.contains(parse_ip("203.0.113.50").value()));
  const auto list = alert_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kind, AlertKind::WatchDeviation);
  // Without a label the alert text names the entry by its id.
  EXPECT_EQ(list[0].org, "[watch #1] new remote 203.0.113.50");
  EXPECT_EQ(list[0].status, AlertStatus::Open);  // auto-block is off
  EXPECT_EQ(list[0].ts, add_seconds(kLearningStart, 600));
  // Alerts are written to alerts.json as they happen, unlike snapshot changes.
  EXPECT_EQ(parse_alerts_file(*file_text("alerts.json")).value().alerts, list) << "written at once";
  EXPECT_TRUE(deviation_blocks_snapshot(*watch).empty());
  EXPECT_EQ(notices(),
            (std::vector<Notice>{{"Watch: tool.exe reached DE", "new remote 203.0.113.50 -> 203.0.113.50:443"}}));
  // The snapshot was already closed by the connection, but that change is still written only here.
  EXPECT_FALSE(close_due_snapshots(*watch)) << "closed already";
  EXPECT_TRUE(blocklist_written());

  // Later connections inside the snapshot change nothing and write nothing.
  EXPECT_EQ(watch_new_connection(*watch, make_conn({})), kNoFlags);
  EXPECT_FALSE(close_due_snapshots(*watch));
  EXPECT_FALSE(blocklist_written());
}

TEST_F(WatchEngineTest, AutoBlockedDeviationBlocksThePair) {
  const auto id = add_entry("C:\\Apps\\tool.exe");
  freeze_known_snapshot(id);
  edit_entry(id, [](WatchEntry& e) { e.auto_block_deviations = true; });
  EXPECT_EQ(watch_new_connection(*watch, make_conn({.port = 8443})), kBothFlags);
  // The same executable in other letter case gives a second alert but no second block.
  EXPECT_EQ(watch_new_connection(*watch, make_conn({.exe = "c:\\apps\\TOOL.exe", .port = 8443})), kBothFlags);
  const auto list = alert_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].status, AlertStatus::Blocked);
  EXPECT_TRUE(list[0].blocked_installed);
  // The same pair ignoring case is blocked once.
  EXPECT_EQ(deviation_blocks_snapshot(*watch),
            (std::vector<AlertBlock>{{ConnSpec{}.exe, parse_ip(ConnSpec{}.remote).value()}}));
}

TEST_F(WatchEngineTest, LabelsAndMissingNamesInAlertAndNoticeTexts) {
  const auto id = add_entry("C:\\Apps\\tool.exe");
  freeze_known_snapshot(id);
  edit_entry(id, [](WatchEntry& e) { e.label = "Tool"; });
  watch_new_connection(*watch, make_conn({.port = 8443}));
  // Each connection is 60 s after the last, so each one gets its own notice.
  mono.advance(60s);
  watch_new_connection(*watch, make_conn({.port = 8443, .process = ""}));
  edit_entry(id, [](WatchEntry& e) { e.label.reset(); });
  mono.advance(60s);
  watch_new_connection(*watch, make_conn({.port = 8443, .country = {}, .process = ""}));
  const auto list = alert_list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].org, "[watch:Tool] new port 8443");
  EXPECT_EQ(list[2].org, "[watch #1] new port 8443");
  // The notice title uses the process name when there is one, then the label, then "app". A
  // missing country shows as "?". The alert text uses the label whenever one is set, whatever the
  // process name.
  EXPECT_EQ(notices(), (std::vector<Notice>{
                           {"Watch: tool.exe reached DE", "new port 8443 -> 198.51.100.7:8443"},
                           {"Watch: Tool reached DE", "new port 8443 -> 198.51.100.7:8443"},
                           {"Watch: app reached ?", "new port 8443 -> 198.51.100.7:8443"},
                       }));
}

TEST_F(WatchEngineTest, EveryCoveringWatchEntryJudgesANewConnection) {
  const auto file_entry = add_entry("C:\\Apps\\tool.exe");
  const auto folder_entry = add_entry("C:\\Apps", WatchPolicy::watch(), AppRuleKind::Folder);
  // This entry blocks everything instead of watching, so it neither learns nor judges.
  const auto blocking = add_entry("C:\\Apps\\", WatchPolicy::block_all());
  for (auto id : {file_entry, folder_entry}) {
    freeze_known_snapshot(id);
    edit_entry(id, [](WatchEntry& e) { e.auto_block_deviations = true; });
  }
  watch_new_connection(*watch, make_conn({.remote = "203.0.113.9"}));
  const auto list = alert_list();
  // Both Watch entries covering the executable raise their own alert, in entry order.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].org, "[watch #1] new remote 203.0.113.9");
  EXPECT_EQ(list[1].org, "[watch #2] new remote 203.0.113.9");
  // The two auto-blocks name the same executable and remote, so they make a single block.
  EXPECT_EQ(deviation_blocks_snapshot(*watch).size(), 1u);
  EXPECT_EQ(notices().size(), 1u);  // one executable, one notice window
  EXPECT_FALSE(entry(blocking).snapshot) << "only Watch entries learn";
}

TEST_F(WatchEngineTest, SnapshotKeepsAtMost5000Remotes) {
  const auto id = add_entry("C:\\Apps\\tool.exe");
  edit_entry(id, [&](WatchEntry& e) {
    start_snapshot(e, utc.now());
    // Fills the snapshot to one remote short of MAX_SNAPSHOT_REMOTES.
    for (std::uint32_t i = 0; i < MAX_SNAPSHOT_REMOTES - 1; ++i) e.snapshot->remotes.insert(IpAddr::v4(0x0A000000 + i));
  });
  watch_new_connection(*watch, make_conn({.remote = "203.0.113.1"}));
  // With the remote set full, this remote is dropped, but its port and country are still learned
  // and the connection is still counted.
  watch_new_connection(*watch, make_conn({.remote = "203.0.113.2", .port = 8443, .country = "FR", .asn = 64500}));
  WatchEntry e = entry(id);
  EXPECT_EQ(e.snapshot->remotes.size(), MAX_SNAPSHOT_REMOTES);
  EXPECT_TRUE(e.snapshot->remotes.contains(parse_ip("203.0.113.1").value()));
  EXPECT_FALSE(e.snapshot->remotes.contains(parse_ip("203.0.113.2").value()));
  EXPECT_EQ(e.snapshot->connections_seen, 2u);
  EXPECT_TRUE(e.snapshot->countries.contains("FR"));
  EXPECT_TRUE(e.snapshot->ports.contains(8443));

  utc.advance_seconds(600);
  EXPECT_TRUE(close_due_snapshots(*watch));
  EXPECT_TRUE(blocklist_written());
  watch_new_connection(*watch, make_conn({.remote = "203.0.113.2", .port = 8443, .country = "FR", .asn = 64500}));
  ASSERT_EQ(alert_list().size(), 1u);
  // After closing, only the dropped remote is new; port 8443 and FR were learned.
  EXPECT_EQ(alert_list()[0].org, "[watch #1] new remote 203.0.113.2");
}

TEST_F(WatchEngineTest, DropsAreJudgedOnlyAgainstTheFirstCompleteSnapshot) {
  const auto first = add_entry("C:\\Apps\\tool.exe");
  const auto second = add_entry("C:\\Apps", WatchPolicy::watch(), AppRuleKind::Folder);
  const Connection drop = make_conn({.remote = "203.0.113.9", .port = 8443});

  // No snapshot: a drop does not start one.
  EXPECT_EQ(watch_blocked_connection(*watch, drop), kNoFlags);
  EXPECT_FALSE(entry(first).snapshot);

  // Learning: the drop is neither learned nor judged.
  edit_entry(first, [&](WatchEntry& e) { start_snapshot(e, utc.now()); });
  // While learning, a drop is neither counted nor judged.
  EXPECT_EQ(watch_blocked_connection(*watch, drop), kNoFlags);
  EXPECT_EQ(entry(first).snapshot->connections_seen, 0u);

  // Complete, auto-block off: still a blocked alert and a deviation block, from the first
  // entry only; only the rule lists follow.
  freeze_known_snapshot(first);
  freeze_known_snapshot(second);
  // Even with auto-block off, a judged drop is recorded as Blocked and leaves a deviation block.
  // Only rules_changed is set.
  EXPECT_EQ(watch_blocked_connection(*watch, drop), (WatchFlags{.rules_changed = true}));
  const auto list = alert_list();
  ASSERT_EQ(list.size(), 1u);
  // The second entry also covers the executable and is complete, yet only the first judges the
  // drop.
  EXPECT_EQ(list[0].org, "[watch #1] new port 8443, new remote 203.0.113.9");
  EXPECT_EQ(list[0].status, AlertStatus::Blocked);
  EXPECT_EQ(deviation_blocks_snapshot(*watch),
            (std::vector<AlertBlock>{{ConnSpec{}.exe, parse_ip("203.0.113.9").value()}}));
  // A drop without an executable path is not judged.
  EXPECT_EQ(watch_blocked_connection(*watch, make_conn({.exe = ""})), kNoFlags);
}

TEST_F(WatchEngineTest, ClearingDeviationBlocksTakesThoseUnderTheEntryPath) {
  const auto id = add_entry("C:\\Apps");
  for (const char* exe : {"c:\\apps\\x.exe", "c:\\apps2\\y.exe", "d:\\apps\\x.exe", "C:/Apps/sub/z.exe", "C:\\APPS"})
    add_deviation_block(*watch, exe, parse_ip("203.0.113.9").value());
  // An id with no entry clears nothing.
  clear_deviation_blocks(*watch, id + 1);  // no such entry: nothing goes
  EXPECT_EQ(deviation_blocks_snapshot(*watch).size(), 5u);
  clear_deviation_blocks(*watch, id);
  const auto left = deviation_blocks_snapshot(*watch);
  // Paths under the entry's path are cleared whatever their case or slash direction, and so is the
  // entry path itself. "apps2" and another drive are not under "C:\Apps".
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].exe_path, "c:\\apps2\\y.exe");
  EXPECT_EQ(left[1].exe_path, "d:\\apps\\x.exe");

  // With no entry path, every executable is outside it. A trailing separator and letter case do
  // not matter.
  EXPECT_TRUE(outside_watch_path(std::nullopt, "c:\\apps\\x.exe"));
  EXPECT_FALSE(outside_watch_path("/opt/app", "/opt/app/x"));
  EXPECT_TRUE(outside_watch_path("/opt/app", "/opt/app2/x"));
  EXPECT_FALSE(outside_watch_path("c:\\apps\\", "C:\\Apps\\x.exe"));
}

TEST_F(WatchEngineTest, OneNoticeWindowForBaselineAndWatchNotices) {
  set_mode(BaselineMode::Enforcing);
  const auto id = add_entry("C:\\Apps\\tool.exe");
  freeze_known_snapshot(id);
  observe_connection(*alerts->lock(), make_conn({}));  // a blocked new app: a notice
  watch_new_connection(*watch, make_conn({.port = 8443}));
  // The baseline engine's notice came first, so the watch notice inside the same window is held
  // back.
  EXPECT_EQ(notices().size(), 1u);
  mono.advance(60s);
  watch_new_connection(*watch, make_conn({.port = 8443}));
  observe_connection(*alerts->lock(), make_conn({}));
  const auto shown = notices();
  // After 60 s the watch notice opens a new window, and the baseline notice that follows is held
  // back.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Watch: tool.exe reached DE");
}

TEST_F(WatchEngineTest, DeviationSeverityAndTheCompleteBlockList) {
  set_mode(BaselineMode::Enforcing);
  const auto id = add_entry("C:\\Apps\\tool.exe");
  freeze_known_snapshot(id);
  edit_entry(id, [](WatchEntry& e) { e.auto_block_deviations = true; });
  set_trusted_exes(*watch, {"c:\\apps\\tool.exe"});
  observe_connection(*alerts->lock(), make_conn({.remote = "192.0.2.1"}));
  watch_new_connection(*watch, make_conn({.remote = "203.0.113.9"}));
  const auto list = alert_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].severity, 1);  // the alert engine's own trusted set is still empty
  // The watch alert takes severity 0 from the executable trusted through set_trusted_exes.
  EXPECT_EQ(list[1].severity, 0);
  // The alert engine's blocks come first, followed by the watch engine's deviation blocks.
  EXPECT_EQ(alert_block_list(*alerts, *watch),
            (std::vector<AlertBlock>{{ConnSpec{}.exe, parse_ip("192.0.2.1").value()},
                                     {ConnSpec{}.exe, parse_ip("203.0.113.9").value()}}));
}

TEST_F(WatchEngineTest, AnEntryWhosePathIsGoneKeepsItsSnapshot) {
  const auto folder = dir.path() / "app";
  std::filesystem::create_directory(folder);
  const std::string exe = (folder / "run").string();
  const auto id = add_entry(folder.string());  // an Exe entry naming a folder acts as one
  watch_new_connection(*watch, make_conn({.exe = exe}));
  ASSERT_TRUE(entry(id).snapshot);

  std::filesystem::remove(folder);
  // With the folder gone, the connection is neither learned nor judged (connections_seen stays 1).
  EXPECT_EQ(watch_new_connection(*watch, make_conn({.exe = exe})), kNoFlags);
  utc.advance_seconds(600);
  // The snapshot still closes when its time is up and is kept, not dropped.
  EXPECT_TRUE(close_due_snapshots(*watch));
  const WatchEntry e = entry(id);
  ASSERT_TRUE(e.snapshot);
  EXPECT_FALSE(e.snapshot->learning_until);
  EXPECT_EQ(e.snapshot->connections_seen, 1u);
}

}  // namespace
}  // namespace hm
