#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <thread>

#include "filterset_fixture.hpp"
#include "platform/system_services.hpp"
#include "wfp/wfp_worker.hpp"

namespace hm {
namespace {

using testing::ip;

// A worker thread on the stand-in engine. Commands are observed after the worker has ended
// (every sender dropped), through the engine's store, the cells and wfp-diag.log.
class WfpWorker : public testing::EngineFixture {
 protected:
  // `real_engine`: the engine stands for the system's, which may be missing or go away.
  // `fs`: the file system the worker asks, a fake one unless given.
  // `api`: the engine the worker calls, the stand-in itself unless given.
  void start(bool persistent, bool real_engine = false, std::shared_ptr<const FileSystem> fs = nullptr,
             std::shared_ptr<WfpEngineApi> api = nullptr) {
    auto [tx, rx] = make_channel<WfpCommand>();
    auto [event_tx, event_rx] = make_channel<BlockEvent>();
    commands = std::move(tx);
    events = std::move(event_rx);
    if (!fs) fs = std::make_shared<testing::FakeFileSystem>();
    WfpWorkerSetup setup{api ? api : sim, std::move(fs), log_path(), persistent, real_engine,
                         std::chrono::milliseconds(20)};
    worker = std::thread(run_wfp_worker, std::move(rx), std::move(event_tx), status, std::move(setup));
  }
  void send(WfpCommand command) { ASSERT_TRUE(commands.send(std::move(command))); }
  void finish() {
    commands = Sender<WfpCommand>();
    worker.join();
  }

  WfpCommand apply_countries(std::vector<std::string> countries) {
    RuleSet rules;
    rules.blocklist.countries = std::move(countries);
    rules.tables = tables;
    return WfpCommand{std::move(rules)};
  }
  std::vector<std::string> apply_lines() const {
    std::vector<std::string> out;
    for (const auto& line : log_lines())
      if (line.starts_with("[wfp] apply ")) out.push_back(line.substr(0, line.find(" elapsed_ms=")));
    return out;
  }

  std::shared_ptr<const IpTables> tables = std::make_shared<const IpTables>(testing::small_tables());
  std::shared_ptr<WfpStatus> status = std::make_shared<WfpStatus>();
  Sender<WfpCommand> commands;
  Receiver<BlockEvent> events;
  std::thread worker;
};

TEST_F(WfpWorker, DynamicFiltersVanishWithTheWorkerPersistentOnesStay) {
  start(false);
  send(apply_countries({"AA"}));
  finish();
  EXPECT_EQ(log_lines().front(), "[wfp] worker start, mode=Dynamic");
  EXPECT_EQ(status->filter_count, 3u);
  EXPECT_TRUE(sim->stored_filters().empty());
  EXPECT_EQ(sim->open_sessions(), 0u);

  start(true);
  send(apply_countries({"AA"}));
  finish();
  EXPECT_EQ(log_lines()[3], "[wfp] worker start, mode=Persistent");
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"country AA v4", "country AA v4", "country AA v6"}));
}

TEST_F(WfpWorker, ApplyWhilePausedOnlyStoresAndResumeAppliesTheLastOne) {
  start(true);
  send(WfpCommand{WfpCommand::Pause{}});
  send(apply_countries({"AA"}));
  send(apply_countries({"BB"}));
  finish();
  EXPECT_TRUE(apply_lines().empty());
  EXPECT_TRUE(status->paused);
  EXPECT_TRUE(sim->stored_filters().empty());

  start(true);
  send(WfpCommand{WfpCommand::Pause{}});
  send(apply_countries({"AA"}));
  send(WfpCommand{WfpCommand::SetAlertBlocks{{AlertBlock{make_exe("a.exe"), ip("3.0.0.1")}}}});
  send(apply_countries({"BB"}));
  send(WfpCommand{WfpCommand::Resume{}});
  finish();
  EXPECT_FALSE(status->paused);
  EXPECT_EQ(apply_lines(), (std::vector<std::string>{"[wfp] apply start, rules=2, blocklist countries=1, asns=0, watch=0",
                                                     "[wfp] apply ok, added=2 removed=0"}));
  EXPECT_EQ(stored_names()[0], "country BB v4");
}

TEST_F(WfpWorker, PauseRemovesFiltersLeftByAnEarlierPersistentRun) {
  start(true);
  send(apply_countries({"AA"}));
  finish();
  ASSERT_EQ(sim->stored_filters().size(), 3u);

  auto fresh_status = std::make_shared<WfpStatus>();
  fresh_status->filter_count = 7;
  status = fresh_status;
  start(true);
  send(WfpCommand{WfpCommand::Pause{}});
  finish();
  EXPECT_TRUE(sim->stored_filters().empty());
  EXPECT_TRUE(status->paused);
  EXPECT_EQ(status->filter_count, 0u);
}

TEST_F(WfpWorker, OnceInstallingStopsNoQueuedOrLaterCommandInstalls) {
  start(true);
  status->stop_installing();
  send(apply_countries({"AA"}));
  send(WfpCommand{WfpCommand::SetAlertBlocks{{AlertBlock{make_exe("a.exe"), ip("3.0.0.1")}}}});
  send(WfpCommand{WfpCommand::Resume{}});
  finish();
  EXPECT_TRUE(apply_lines().empty());
  EXPECT_TRUE(sim->stored_filters().empty());
}

TEST_F(WfpWorker, ClearKeepsTheStoredInputsForTheNextApply) {
  const std::string exe = make_exe("a.exe");
  start(true);
  send(apply_countries({"AA"}));
  send(WfpCommand{WfpCommand::Clear{}});
  finish();
  EXPECT_TRUE(sim->stored_filters().empty());
  EXPECT_EQ(status->filter_count, 0u);
  EXPECT_FALSE(status->paused);

  start(true);
  send(apply_countries({"AA"}));
  send(WfpCommand{WfpCommand::Clear{}});
  send(WfpCommand{WfpCommand::SetAlertBlocks{{AlertBlock{exe, ip("3.0.0.1")}}}});
  finish();
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"country AA v4", "country AA v4", "country AA v6",
                                                      "alert block: " + exe + " -> 3.0.0.1"}));
  EXPECT_EQ(status->filter_count, 4u);
}

TEST_F(WfpWorker, ListsBeforeTheFirstApplyAreStoredAndUsedByIt) {
  const std::string frozen = make_exe("frozen.exe");
  AppLists lists;
  lists.frozen_watch_apps = {frozen};
  start(true);
  send(WfpCommand{WfpCommand::SetAppLists{lists}});
  send(WfpCommand{WfpCommand::SetAlertBlocks{}});
  send(WfpCommand{WfpCommand::Resume{}});  // nothing stored yet: only clears `paused`
  EXPECT_TRUE(apply_lines().empty());
  send(apply_countries({"BB"}));
  finish();
  EXPECT_EQ(apply_lines().size(), 2u);
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"country BB v4", "watch frozen block-all v4: " + frozen,
                                                      "watch frozen block-all v6: " + frozen}));
}

TEST_F(WfpWorker, CommandsAreNeverMerged) {
  start(true);
  for (int i = 0; i < 10; ++i) send(apply_countries(i % 2 ? std::vector<std::string>{"AA"} : std::vector<std::string>{"BB"}));
  send(WfpCommand{WfpCommand::SetAppLists{}});
  send(WfpCommand{WfpCommand::SetAppLists{}});
  finish();
  std::vector<std::string> lines = apply_lines();
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], "[wfp] apply start, rules=1, blocklist countries=1, asns=0, watch=0");
  EXPECT_EQ(lines[3], "[wfp] apply ok, added=3 removed=1");
  EXPECT_EQ(lines[5], "[wfp] apply ok, added=1 removed=3");
  EXPECT_EQ(lines[23], "[wfp] apply ok, added=3 removed=3");
}

TEST_F(WfpWorker, FailedPauseStillPausesAndFailedClearKeepsTheCount) {
  start(true);
  send(apply_countries({"AA"}));
  finish();
  sim->fail_call(WfpCall::TransactionBegin, 1, wfp_code::access_denied, 2);
  start(true);
  send(apply_countries({"BB"}));  // begin fails for the apply and for the removal
  send(WfpCommand{WfpCommand::Clear{}});
  finish();
  EXPECT_EQ(status->filter_count, 3u);
  EXPECT_EQ(sim->stored_filters().size(), 3u);
  EXPECT_EQ(log_lines().back(), "[wfp] clear err: FwpmTransactionBegin0 failed: 0x00000005");

  sim->fail_call(WfpCall::EngineOpen, 1, wfp_code::access_denied, 0);
  start(true);
  send(WfpCommand{WfpCommand::Clear{}});
  send(WfpCommand{WfpCommand::Pause{}});
  finish();
  EXPECT_TRUE(status->paused);
  EXPECT_EQ(status->filter_count, 3u);
  std::vector<std::string> lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "[wfp] clear err: FwpmEngineOpen0 failed: 0x00000005");
  EXPECT_EQ(lines.back(), "[wfp] pause err: FwpmEngineOpen0 failed: 0x00000005");
}

// Waits up to a generous limit for `done`.
template <class Done>
bool eventually(Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A firewall started before its engine: the first apply fails, and the worker, with no further
// command, applies once the engine is there; until then the window says why it is not filtering.
TEST_F(WfpWorker, AnEngineThatIsNotThereYetIsTriedAgainUntilItOpens) {
  sim->fail_call(WfpCall::EngineOpen, 1, wfp_code::ept_not_registered, 3);
  status->set_not_filtering("at start");
  start(false, true);
  send(apply_countries({"AA"}));
  // The reason goes once the apply is told, a moment after the count is stored.
  ASSERT_TRUE(eventually([&] { return status->filter_count == 3u && status->not_filtering().empty(); }))
      << "not filtering: " << status->not_filtering();
  EXPECT_EQ(sim->call_count(WfpCall::EngineOpen), 4u);
  EXPECT_EQ(apply_lines(), (std::vector<std::string>{"[wfp] apply start, rules=3, blocklist countries=1, asns=0, watch=0",
                                                     "[wfp] apply err: FwpmEngineOpen0 failed: 0x000006D9",
                                                     "[wfp] apply start, rules=3, blocklist countries=1, asns=0, watch=0",
                                                     "[wfp] apply ok, added=3 removed=0"}));
  finish();
}

TEST_F(WfpWorker, TheNotFilteringTextFollowsWhyTheEngineIsMissing) {
  sim->fail_call(WfpCall::EngineOpen, 1, wfp_code::ept_not_registered, 0);
  start(false, true);
  send(apply_countries({"AA"}));
  ASSERT_TRUE(eventually([&] { return !status->not_filtering().empty(); }));
  EXPECT_EQ(status->not_filtering(), "the filtering engine did not open: FwpmEngineOpen0 failed: 0x000006D9");
  finish();

  // No rights do not come by themselves: nothing is tried until the next command.
  sim = std::make_shared<WfpEngineSim>(dir.path() / "other-store");
  sim->fail_call(WfpCall::EngineOpen, 1, wfp_code::access_denied, 0);
  start(false, true);
  send(apply_countries({"AA"}));
  ASSERT_TRUE(eventually([&] { return status->not_filtering() == "no rights to filter"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ten check intervals
  EXPECT_EQ(sim->call_count(WfpCall::EngineOpen), 1u);
  finish();

  // The stand-in's reason is not the worker's to change.
  sim = std::make_shared<WfpEngineSim>(dir.path() / "stand-in-store");
  status->set_not_filtering("the stand-in engine was asked for");
  start(false);
  send(apply_countries({"AA"}));
  finish();
  EXPECT_EQ(status->not_filtering(), "the stand-in engine was asked for");
}

// An engine whose filters another program changed says so until they are back, and the window
// with it; the reason is the engine's, not a missing engine's.
TEST_F(WfpWorker, AnEngineThatDoesNotEnforceItsFiltersIsToldUntilItDoesAgain) {
  start(true, true);
  send(apply_countries({"AA"}));
  ASSERT_TRUE(eventually([&] { return status->filter_count == 3u; }));
  sim->say_not_filtering("another program keeps changing the filter tables");
  EXPECT_TRUE(eventually([&] { return status->not_filtering() == "another program keeps changing the filter tables"; }));
  EXPECT_TRUE(status->filters_partly_in_force());
  sim->say_not_filtering("");
  EXPECT_TRUE(eventually([&] { return status->not_filtering().empty(); })) << status->not_filtering();
  EXPECT_EQ(sim->call_count(WfpCall::EngineOpen), 1u);
  finish();
}

// An engine that went away under the session (the service restarted): the worker finds out
// by itself, opens a new session and puts the filters back.
TEST_F(WfpWorker, ASessionLostUnderTheWorkerIsOpenedAgainAndTheRulesApplied) {
  start(false, true);
  send(apply_countries({"AA"}));
  ASSERT_TRUE(eventually([&] { return sim->stored_filters().size() == 3u; }));
  sim->fail_call(WfpCall::SetOption, 1, wfp_code::rpc_server_unavailable, 1);
  // The reason goes once the commit is told, a moment after the engine holds the filters.
  EXPECT_TRUE(eventually([&] { return sim->call_count(WfpCall::EngineOpen) == 2u && status->filter_count == 3u &&
                                      sim->open_sessions() == 1u && sim->stored_filters().size() == 3u &&
                                      status->not_filtering().empty(); }))
      << "not filtering: " << status->not_filtering();

  // Cleared by the user: nothing comes back by itself.
  send(WfpCommand{WfpCommand::Clear{}});
  ASSERT_TRUE(eventually([&] { return sim->stored_filters().empty(); }));
  sim->fail_call(WfpCall::SetOption, 1, wfp_code::rpc_server_unavailable, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(sim->stored_filters().empty());
  finish();
}

// A rule for a program that is not installed yet: the rest of the rules are applied, the
// window is told which program is missing, and once the program is there (as the system's file
// system shows it) the worker applies again with no command, and the rule is in force. A rule for
// a folder that does not exist yet comes in the same way.
TEST_F(WfpWorker, ARuleForAMissingProgramTakesEffectOnceTheProgramIsThere) {
  const std::string late = (dir.path() / "late.exe").string();
  const std::string nested = (dir.path() / "later" / "app.exe").string();
  start(false, false, make_system_file_system());
  WfpCommand command = apply_countries({"AA"});
  std::get<WfpCommand::Apply>(command.command).blocklist.blocked_apps = {AppBlock{late, {}, {}, AppRuleKind::Exe},
                                                                       AppBlock{nested, {}, {}, AppRuleKind::Exe}};
  send(std::move(command));
  ASSERT_TRUE(eventually([&] { return status->missing_programs().size() == 2u; }));
  EXPECT_EQ(status->missing_programs(), (std::vector<std::string>{late, nested}));
  EXPECT_EQ(status->filter_count, 3u);

  make_exe("late.exe");
  // The count is told before the list of what is still missing: both are waited for.
  EXPECT_TRUE(eventually([&] {
    return status->filter_count == 5u && status->missing_programs() == std::vector<std::string>{nested};
  })) << status->filter_count << " " << ::testing::PrintToString(status->missing_programs());
  std::filesystem::create_directory(dir.path() / "later");
  make_exe("later/app.exe");
  EXPECT_TRUE(eventually([&] { return status->filter_count == 7u && status->missing_programs().empty(); }));
  finish();
  EXPECT_EQ(apply_lines().size(), 6u) << "one apply for the command, one for each program that came";
}

// The stand-in engine, telling in order what the worker's sessions do that matters to which
// session holds the filters: opens, transactions, subscriptions, closes, failed checks, and
// (through the engine's commit gate) every change of the filters in force, with the session
// that holds them.
class SessionRecorder final : public WfpEngineApi {
 public:
  explicit SessionRecorder(std::shared_ptr<WfpEngineSim> sim) : sim_(std::move(sim)) {
    sim_->set_commit_gate([this](std::span<const WfpEngineSim::CommittedFilter> filters) {
      std::map<std::string, int> holders;
      for (const auto& f : filters)
        ++holders[f.filter->shape().dynamic_owner == 0 ? std::string("no session")
                                                       : name_locked(f.filter->shape().dynamic_owner)];
      std::string line = "in force:";
      for (const auto& [holder, count] : holders) line += fmt::format(" {} x{}", holder, count);
      if (holders.empty()) line += " nothing";
      std::lock_guard lock(mutex_);
      events_.push_back(line);
      return wfp_code::ok;
    });
  }
  ~SessionRecorder() override { sim_->set_commit_gate({}); }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  std::uint32_t engine_open(std::uint32_t authn, const WfpSession& session, WfpSessionHandle& out) override {
    const std::uint32_t status = sim_->engine_open(authn, session, out);
    std::lock_guard lock(mutex_);
    if (status != wfp_code::ok) return note_locked(fmt::format("open: 0x{:08X}", status), status);
    names_[out.value] = "s" + std::to_string(names_.size() + 1);
    return note_locked("open " + names_[out.value], status);
  }
  std::uint32_t engine_close(WfpSessionHandle s) override { return note("close", s, sim_->engine_close(s)); }
  std::uint32_t set_collect_net_events(WfpSessionHandle s, std::uint32_t value) override {
    const std::uint32_t status = sim_->set_collect_net_events(s, value);
    return status == wfp_code::ok ? status : note("check", s, status);
  }
  std::uint32_t provider_add(WfpSessionHandle s, const WfpProvider& p) override { return sim_->provider_add(s, p); }
  std::uint32_t provider_delete_by_key(WfpSessionHandle s, const Guid& k) override {
    return sim_->provider_delete_by_key(s, k);
  }
  std::uint32_t sublayer_add(WfpSessionHandle s, const WfpSublayer& l) override { return sim_->sublayer_add(s, l); }
  std::uint32_t sublayer_delete_by_key(WfpSessionHandle s, const Guid& k) override {
    return sim_->sublayer_delete_by_key(s, k);
  }
  std::uint32_t transaction_begin(WfpSessionHandle s) override { return note("begin", s, sim_->transaction_begin(s)); }
  std::uint32_t transaction_commit(WfpSessionHandle s) override {
    return note("commit", s, sim_->transaction_commit(s));
  }
  std::uint32_t transaction_abort(WfpSessionHandle s) override { return note("abort", s, sim_->transaction_abort(s)); }
  std::uint32_t app_id_from_file_name(std::string_view path, std::vector<std::uint8_t>& id) override {
    return sim_->app_id_from_file_name(path, id);
  }
  std::uint32_t filter_add(WfpSessionHandle s, const WfpFilter& f, std::uint64_t& id) override {
    return sim_->filter_add(s, f, id);
  }
  std::uint32_t filter_delete_by_id(WfpSessionHandle s, std::uint64_t id) override {
    return sim_->filter_delete_by_id(s, id);
  }
  std::uint32_t filter_create_enum_handle(WfpSessionHandle s, const WfpFilterEnumTemplate& t,
                                          WfpEnumHandle& out) override {
    return sim_->filter_create_enum_handle(s, t, out);
  }
  std::uint32_t filter_enum(WfpSessionHandle s, WfpEnumHandle h, std::uint32_t max,
                            std::vector<WfpFilterEntry>& page) override {
    return sim_->filter_enum(s, h, max, page);
  }
  std::uint32_t filter_destroy_enum_handle(WfpSessionHandle s, WfpEnumHandle h) override {
    return sim_->filter_destroy_enum_handle(s, h);
  }
  std::uint32_t net_event_subscribe(WfpSessionHandle s, WfpNetEventCallback callback, void* context,
                                    WfpSubscriptionHandle& out) override {
    return note("subscribe", s, sim_->net_event_subscribe(s, callback, context, out));
  }
  std::uint32_t net_event_unsubscribe(WfpSessionHandle s, WfpSubscriptionHandle sub) override {
    return note("unsubscribe", s, sim_->net_event_unsubscribe(s, sub));
  }

 private:
  std::uint32_t note(std::string_view what, WfpSessionHandle s, std::uint32_t status) {
    std::lock_guard lock(mutex_);
    return note_locked(fmt::format("{} {}{}", what, name_locked(s.value),
                                   status == wfp_code::ok ? std::string() : fmt::format(": 0x{:08X}", status)),
                       status);
  }
  std::uint32_t note_locked(std::string line, std::uint32_t status) {
    events_.push_back(std::move(line));
    return status;
  }
  std::string name_locked(std::uint64_t handle) const {
    auto found = names_.find(handle);
    return found == names_.end() ? "?" : found->second;
  }

  std::shared_ptr<WfpEngineSim> sim_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::string> names_;
  std::vector<std::string> events_;
};

// A session whose check fails is replaced make-before-break: the filters are in force at every
// change. A dynamic session cannot delete another's filters, so the new session's commit puts
// its own beside the old one's, and those go only when the old session is closed. Only a session
// the engine reports lost goes at once (a dynamic one's filters are then gone with the engine's
// loss, and come back with the next session). Drops are reported once each throughout.
TEST_F(WfpWorker, AFailedSessionCheckNeverLeavesTheFiltersOutOfForce) {
  struct Case {
    const char* what;
    bool persistent;
    std::uint32_t check;  // the failed check's status
    std::function<void(WfpEngineSim&)> also;  // further faults, from the check on
    std::vector<std::string> events;
  };
  const std::vector<std::string> make_before_break = {
      "check s1: 0x000006BE", "open s2",  "begin s2", "in force: s1 x3 s2 x3", "commit s2", "unsubscribe s1",
      "in force: s2 x3",      "close s1", "subscribe s2"};
  const Case cases[] = {
      {"a passing failure, dynamic", false, 0x6BE, {}, make_before_break},
      {"a passing failure, persistent: no filter even changes", true, 0x6BE, {},
       {"check s1: 0x000006BE", "open s2", "begin s2", "commit s2", "unsubscribe s1", "close s1", "subscribe s2"}},
      {"the new session does not open: the old one stays", false, wfp_code::timeout,
       [](WfpEngineSim& e) { e.fail_call(WfpCall::EngineOpen, 1, wfp_code::not_enough_quota); },
       {"check s1: 0x80320012", "open: 0x00000718"}},
      {"the new session cannot apply: the old one stays", false, wfp_code::access_denied,
       [](WfpEngineSim& e) { e.fail_call(WfpCall::TransactionBegin, 1, wfp_code::not_enough_quota); },
       {"check s1: 0x00000005", "open s2", "begin s2: 0x00000718", "close s2"}},
      {"the new session's commit fails: the old one stays", false, 0x6BE,
       [](WfpEngineSim& e) { e.fail_call(WfpCall::TransactionCommit, 1, wfp_code::txn_aborted); },
       {"check s1: 0x000006BE", "open s2", "begin s2", "commit s2: 0x8032000F", "close s2"}},
      {"lost, dynamic: the engine's loss, then the filters back", false, wfp_code::rpc_server_unavailable, {},
       {"check s1: 0x000006BA", "unsubscribe s1", "in force: nothing", "close s1", "open s2", "subscribe s2",
        "begin s2", "in force: s2 x3", "commit s2"}},
      {"lost, persistent: the filters outlive the session", true, wfp_code::invalid_handle, {},
       {"check s1: 0x00000006", "unsubscribe s1", "close s1", "open s2", "subscribe s2", "begin s2", "commit s2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim = std::make_shared<WfpEngineSim>(dir.path() / (std::string("store-") + c.what));
    auto recorder = std::make_shared<SessionRecorder>(sim);
    status = std::make_shared<WfpStatus>();
    start(c.persistent, true, nullptr, recorder);
    send(apply_countries({"AA"}));
    ASSERT_TRUE(eventually([&] {
      const std::vector<std::string> so_far = recorder->events();
      return status->filter_count == 3u && !so_far.empty() && so_far.back() == "commit s1";
    }));
    recorder->forget();
    if (c.also) c.also(*sim);
    sim->fail_call(WfpCall::SetOption, 1, c.check);
    EXPECT_TRUE(eventually([&] { return recorder->events().size() >= c.events.size(); }));
    // Checks that pass tell nothing: what follows the expected events would be a fault.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(recorder->events(), c.events);

    // Whichever session holds the filters reports each drop once.
    const WfpEngineSim::ClassifyRequest blocked{LAYER_ALE_AUTH_CONNECT_V4, ip("1.0.0.1"), {}, 6, 50000, 443, true};
    EXPECT_EQ(sim->classify(blocked).action, WFP_ACTION_BLOCK);
    EXPECT_TRUE(events.recv_for(std::chrono::seconds(60)).has_value());
    EXPECT_FALSE(events.recv_for(std::chrono::milliseconds(50)).has_value());
    finish();
    // Nothing of a dynamic run stays behind it, whichever session added it.
    if (!c.persistent) {
      EXPECT_TRUE(sim->stored_filters().empty());
      EXPECT_TRUE(sim->stored_providers().empty());
      EXPECT_TRUE(sim->stored_sublayers().empty());
    }
    EXPECT_EQ(sim->open_sessions(), 0u);
  }
}

}  // namespace
}  // namespace hm
