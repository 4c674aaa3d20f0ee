/*
 * Tests that apply_filter_set puts a built filter set into the simulated WFP engine, replaces the
 * previous set as a whole, and keeps the stored filters, the engine's own-filter-id set, the
 * status and the log in step. The FilterApply fixture holds one engine over the fixture's
 * simulator and every input an apply reads. built_names rebuilds the expected set from those same
 * inputs without touching the engine, so tests compare names against it. Failure paths are driven
 * by sim->fail_call and by a commit gate. The Classification fixture then asks the simulator how
 * the installed filters decide single connections.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "filterset_fixture.hpp"
#include "wfp/filter_apply.hpp"
#include "wfp/filter_install.hpp"

namespace hm {
namespace {

using testing::ip;

// One worker's engine on the stand-in, with the inputs of its applies.
class FilterApply : public testing::EngineFixture {
 protected:
  // The tables go in as a shared pointer to const so the rule set can carry them. b_exe is created
  // as a real file because only an existing path gets an application id, which the gone.exe test
  // shows.
  void SetUp() override {
    rules.tables = std::make_shared<const IpTables>(testing::small_tables());
    b_exe = make_exe("b.exe");
  }

  // events.first is the sender the engine reports drops on, and tests read them from
  // events.second. A persistent engine installs filters that outlive a new engine over the same
  // simulator.
  std::unique_ptr<WfpEngine> make_engine(bool persistent) {
    return std::make_unique<WfpEngine>(sim, events.first, persistent);
  }
  // Every input is the fixture's own, and scratch is reused from one apply to the next.
  void apply(WfpEngine& on) { apply_filter_set(on, fs, rules, alert_blocks, lists, status, log_path(), scratch); }
  void apply() { apply(*engine); }

  // Country AA (three ranges) and one blocked application excepted towards BB: 6 filters.
  void first_rules() {
    // Reset first so nothing from second_rules, such as its AS number, stays in the first rule
    // set.
    rules.blocklist = Blocklist{};
    rules.blocklist.countries = {"AA"};
    rules.blocklist.blocked_apps = {AppBlock{b_exe, {"BB"}, {}, AppRuleKind::Exe}};
  }
  // Country BB and AS 64500: 3 filters.
  void second_rules() {
    // Reset so first_rules' blocked application and its BB exception do not carry into this set.
    rules.blocklist = Blocklist{};
    rules.blocklist.countries = {"BB"};
    rules.blocklist.asns = {64500};
  }
  // Builds the same set apply would build from the same inputs, so the names of a successful apply
  // must equal these in order.
  std::vector<std::string> built_names() const {
    std::vector<std::string> names;
    for (const auto& f : build_filter_set(rules.blocklist, *rules.tables, rules.allowlist, alert_blocks, lists, fs).filters)
      names.push_back(f.name);
    return names;
  }
  std::vector<std::uint64_t> stored_ids() const {
    std::vector<std::uint64_t> ids;
    for (const auto& f : sim->stored_filters()) ids.push_back(f.id);
    return ids;
  }
  // An equal size plus every listed id being contained means the own set holds exactly the stored
  // ids, provided those ids are distinct.
  bool own_set_is(const std::vector<std::uint64_t>& ids) const {
    if (engine->own_filter_ids->size() != ids.size()) return false;
    return std::all_of(ids.begin(), ids.end(), [&](std::uint64_t id) { return *engine->own_filter_ids->contains(id); });
  }

  // Declared before engine on purpose: members initialise in declaration order, and engine's
  // initialiser reads events.first.
  std::pair<Sender<BlockEvent>, Receiver<BlockEvent>> events = make_channel<BlockEvent>();
  // Starts non-persistent, which is why installed filters are dynamic in the key test below.
  std::unique_ptr<WfpEngine> engine = make_engine(false);
  testing::FakeFileSystem fs;
  RuleSet rules;
  std::vector<AlertBlock> alert_blocks;
  AppLists lists;
  WfpStatus status;
  FilterSet scratch;
  std::string b_exe;
};

// The first apply adds 6 with nothing to remove; the second adds the 3 new filters and removes all
// 6 old ones in one replace.
TEST_F(FilterApply, FirstApplyInstallsTheSetAndSecondReplacesIt) {
  first_rules();
  std::vector<std::string> first = built_names();
  ASSERT_EQ(first.size(), 6u);
  apply();
  EXPECT_EQ(stored_names(), first);
  EXPECT_EQ(status.filter_count, 6u);
  EXPECT_FALSE(status.applying);
  std::vector<std::uint64_t> first_ids = stored_ids();
  EXPECT_TRUE(own_set_is(first_ids));
  EXPECT_EQ(engine->last_added_ids, first_ids);

  second_rules();
  std::vector<std::string> second = built_names();
  apply();
  EXPECT_EQ(stored_names(), second);
  EXPECT_EQ(status.filter_count, 3u);
  EXPECT_TRUE(own_set_is(stored_ids()));
  // The old ids leave the own set, so a later drop reported under one of them would no longer
  // count as the program's.
  EXPECT_FALSE(*engine->own_filter_ids->contains(first_ids[0]));

  std::vector<std::string> lines = log_lines();
  // Each apply logs exactly two lines, a start line with the rule counts and an ok line with
  // added, removed and the elapsed time.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[wfp] apply start, rules=6, blocklist countries=1, asns=0, watch=0");
  EXPECT_TRUE(lines[1].starts_with("[wfp] apply ok, added=6 removed=0 elapsed_ms=")) << lines[1];
  EXPECT_EQ(lines[2], "[wfp] apply start, rules=3, blocklist countries=1, asns=1, watch=0");
  EXPECT_TRUE(lines[3].starts_with("[wfp] apply ok, added=3 removed=6 elapsed_ms=")) << lines[3];
}

// An apply of the rules in force runs the whole replace and leaves the installed filters, their
// ids and the own-filter-id set as they were.
TEST_F(FilterApply, AnApplyOfUnchangedRulesKeepsTheInstalledFiltersAndIds) {
  first_rules();
  apply();
  const auto before = sim->stored_filters();
  const std::vector<std::uint64_t> ids = stored_ids();
  apply();
  const auto after = sim->stored_filters();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].filter, before[i].filter);
  EXPECT_EQ(stored_ids(), ids);
  EXPECT_EQ(engine->last_added_ids, ids);
  EXPECT_TRUE(own_set_is(ids));
  EXPECT_EQ(status.filter_count, 6u);
  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  // The log still reports removed=6 and added=6 even though ids and filters come back unchanged.
  EXPECT_TRUE(lines[3].starts_with("[wfp] apply ok, added=6 removed=6 elapsed_ms=")) << lines[3];
}

// The kernel drops by a new filter as soon as the commit takes effect, before the commit returns
// to the worker: that drop is logged like any later one.
TEST_F(FilterApply, ADropByANewFilterDuringTheCommitBecomesABlockEvent) {
  first_rules();
  apply();
  second_rules();
  std::uint64_t dropped_by = 0;
  // The gate runs inside the commit with the committed filters. It reports a drop through
  // on_net_event on the engine's own callback context before apply returns. An empty commit
  // reports nothing.
  sim->set_commit_gate([&](std::span<const WfpEngineSim::CommittedFilter> committed) {
    if (committed.empty()) return wfp_code::ok;
    dropped_by = committed.front().id;
    WfpNetEvent drop;
    drop.type = WFP_NET_EVENT_TYPE_CLASSIFY_DROP;
    drop.classify_drop = WfpClassifyDrop{dropped_by, 48};
    on_net_event(engine->callback_context.get(), &drop);
    return wfp_code::ok;
  });
  apply();
  // Cleared so the injected drop cannot fire during anything after this apply.
  sim->set_commit_gate(nullptr);
  ASSERT_NE(dropped_by, 0u);
  // The drop came from the first committed filter, and that filter is now the first one stored.
  EXPECT_EQ(stored_ids().front(), dropped_by);
  auto block = events.second.try_recv();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->filter_id, dropped_by);
  EXPECT_TRUE(own_set_is(stored_ids()));
}

TEST_F(FilterApply, InstalledFiltersCarryTheProgramsKeysAndTheApplicationId) {
  first_rules();
  apply();
  auto stored = sim->stored_filters();
  ASSERT_EQ(stored.size(), 6u);
  for (const auto& f : stored) {
    EXPECT_EQ(f.filter.provider_key, PROVIDER_KEY);
    EXPECT_EQ(f.filter.sublayer, SUBLAYER_KEY);
    // The engine is non-persistent here, so every filter is dynamic.
    EXPECT_TRUE(f.dynamic);
  }
  // "app except v4: {b} -> BB": the range first, then the application.
  const WfpFilter& except = stored[5].filter;
  ASSERT_EQ(except.conditions.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<WfpRemoteRangeV4>(except.conditions[0]));
  EXPECT_EQ(std::get<WfpAppIdEquals>(except.conditions[1]).app_id, app_id(b_exe));
}

TEST_F(FilterApply, EmptySetStillRunsTheTransaction) {
  first_rules();
  apply();
  rules.blocklist = Blocklist{};
  // An empty blocklist builds no filters, yet the apply still removes the 6 old ones and logs ok
  // with added=0.
  apply();
  EXPECT_TRUE(sim->stored_filters().empty());
  EXPECT_EQ(status.filter_count, 0u);
  EXPECT_EQ(engine->own_filter_ids->size(), 0u);
  EXPECT_TRUE(log_lines().back().starts_with("[wfp] apply ok, added=0 removed=6 elapsed_ms="));
}

TEST_F(FilterApply, FailureAtEachStepLeavesThePreviousFiltersInForce) {
  struct Case {
    WfpCall call;
    unsigned nth;
    const char* text;
  };
  // Each case fails the nth call of one kind with access_denied; the log shows the code as eight
  // hex digits. The third FilterAdd is the last of the three filters in second_rules.
  const Case cases[] = {
      {WfpCall::ProviderAdd, 1, "FwpmProviderAdd0 failed: 0x00000005"},
      {WfpCall::SublayerAdd, 1, "FwpmSubLayerAdd0 failed: 0x00000005"},
      {WfpCall::TransactionBegin, 1, "FwpmTransactionBegin0 failed: 0x00000005"},
      {WfpCall::FilterCreateEnumHandle, 2, "FwpmFilterEnum0 failed: 0x00000005"},
      {WfpCall::FilterEnum, 1, "FwpmFilterEnum0 failed: 0x00000005"},
      {WfpCall::FilterAdd, 1, "FwpmFilterAdd0 failed: 0x00000005"},
      {WfpCall::FilterAdd, 3, "FwpmFilterAdd0 failed: 0x00000005"},  // the last filter of the set
      {WfpCall::TransactionCommit, 1, "FwpmTransactionCommit0 failed: 0x00000005"},
  };
  first_rules();
  apply();
  const std::vector<std::string> first = stored_names();
  const std::vector<std::uint64_t> first_ids = stored_ids();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    second_rules();
    // Only that one call fails, so each case starts from the first set still in force.
    sim->fail_call(c.call, c.nth, wfp_code::access_denied);
    apply();
    EXPECT_EQ(stored_names(), first);
    EXPECT_EQ(stored_ids(), first_ids);
    EXPECT_EQ(status.filter_count, 6u);
    EXPECT_FALSE(status.applying);
    EXPECT_TRUE(own_set_is(first_ids));
    // Each failure logs one error line and no ok line.
    EXPECT_EQ(log_lines().back(), std::string("[wfp] apply err: ") + c.text);
  }

  // The session stays usable: the next apply goes through.
  second_rules();
  // After eight failed applies the same session installs the second set: 3 added, the 6 first
  // filters removed.
  apply();
  EXPECT_EQ(stored_names(), built_names());
  EXPECT_TRUE(log_lines().back().starts_with("[wfp] apply ok, added=3 removed=6 "));
}

// The engine takes back a filter deleted and added again in one transaction under its old id:
// when the commit then fails, that filter stays in force and its drops stay the program's.
TEST_F(FilterApply, AFailedCommitLeavesEveryLiveIdCounted) {
  struct Case {
    const char* name;
    std::vector<std::string> countries;
  };
  // Case one commits the same six filters. Case two adds BB's filter to AA's, so the failed set
  // differs but still holds AA's filters.
  const Case cases[] = {{"unchanged set", {"AA"}}, {"one country added", {"AA", "BB"}}};
  first_rules();
  apply();
  const std::vector<std::uint64_t> live = stored_ids();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    first_rules();
    rules.blocklist.countries = c.countries;
    // Every apply in the loop fails at its commit, so the first apply's filters stay stored
    // throughout.
    sim->fail_call(WfpCall::TransactionCommit, 1, wfp_code::access_denied);
    apply();
    ASSERT_EQ(stored_ids(), live);
    EXPECT_TRUE(own_set_is(live));
    // The failed transaction took at least one filter back.
    EXPECT_TRUE(std::ranges::any_of(engine->last_added_ids, [&](std::uint64_t id) {
      return std::ranges::find(live, id) != live.end();
    }));
  }
}

TEST_F(FilterApply, EngineOpenFailureKeepsPersistentFiltersAndIsRetried) {
  first_rules();
  // Both the first apply and the retry below run on persistent engines, so every filter stored at
  // the end is persistent.
  engine = make_engine(true);
  apply();
  const std::vector<std::string> first = stored_names();
  engine = make_engine(true);  // a new run: the old session is closed, persistent filters stay

  // Only the first EngineOpen fails, so the next apply opens the engine and succeeds.
  sim->fail_call(WfpCall::EngineOpen, 1, wfp_code::access_denied);
  second_rules();
  apply();
  EXPECT_EQ(log_lines().back(), "[wfp] apply err: FwpmEngineOpen0 failed: 0x00000005");
  EXPECT_EQ(stored_names(), first);
  EXPECT_EQ(status.filter_count, 6u);

  // The retry needs no change of rules: it replaces the 6 persistent filters with the 3 new ones.
  apply();
  EXPECT_EQ(stored_names(), built_names());
  EXPECT_TRUE(log_lines().back().starts_with("[wfp] apply ok, added=3 removed=6 "));
  for (const auto& f : sim->stored_filters()) EXPECT_TRUE(f.filter.persistent);
}

TEST_F(FilterApply, FilterWithoutApplicationIdIsLeftOutAndTheRestApplied) {
  // gone.exe is never created, so it gets no application id.
  const std::string gone = (dir.path() / "gone.exe").string();
  rules.blocklist.countries = {"BB"};
  rules.blocklist.blocked_apps = {AppBlock{gone, {"BB"}, {}, AppRuleKind::Exe}};
  // "(no owner)" is not a file either. Only the alert on b_exe can install.
  alert_blocks = {AlertBlock{"(no owner)", ip("3.0.0.7")}, AlertBlock{b_exe, ip("3.0.0.8")}};
  // Country BB gives 1 filter, gone.exe gives 3 (no-internet v4 and v6, except BB), and each alert
  // gives 1: 6 in all. The 4 without an id drop out, leaving 2.
  ASSERT_EQ(built_names().size(), 6u);
  apply();
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"country BB v4", "alert block: " + b_exe + " -> 3.0.0.8"}));
  EXPECT_EQ(status.filter_count, 2u);

  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[wfp] apply start, rules=6, blocklist countries=1, asns=0, watch=0");
  // One line per path, not per filter: gone.exe's three filters give a single line.
  EXPECT_EQ(lines[1], "[wfp] filter left out, no app id for " + gone + ": 0x00000002");
  EXPECT_EQ(lines[2], "[wfp] filter left out, no app id for (no owner): 0x00000002");
  EXPECT_TRUE(lines[3].starts_with("[wfp] apply ok, added=2 removed=0 ")) << lines[3];
}

TEST_F(FilterApply, FailedApplicationIdLookupDoesNotFailTheApply) {
  rules.blocklist.blocked_apps = {AppBlock{b_exe, {}, {}, AppRuleKind::Exe}};
  // Only the first lookup fails, so the retry below finds b_exe's id. Its rule has no countries,
  // so the retry installs just the two no-internet filters.
  sim->fail_call(WfpCall::AppIdFromFileName, 1, wfp_code::access_denied);
  apply();
  EXPECT_TRUE(stored_names().empty());
  EXPECT_EQ(log_lines()[1], "[wfp] filter left out, no app id for " + b_exe + ": 0x00000005");
  apply();  // the next apply looks again
  EXPECT_EQ(stored_names().size(), 2u);
}

// A path that stays without an application id is told once, not at every apply: it is told
// again once it has had an id in between, or fails for another reason.
TEST_F(FilterApply, ALeftOutFilterIsLoggedOncePerChange) {
  const std::string churn = (dir.path() / "churn.exe").string();
  rules.blocklist.blocked_apps = {AppBlock{churn, {}, {}, AppRuleKind::Exe}};
  // Counts every left-out line logged so far, across all applies.
  auto left_out_lines = [&] {
    const std::vector<std::string> lines = log_lines();
    return std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("[wfp] filter left out"); });
  };
  apply();
  apply();
  // Two applies without an id log once.
  EXPECT_EQ(left_out_lines(), 1);
  make_exe("churn.exe");
  apply();
  // Once the file exists it gets an id and its two no-internet filters install.
  EXPECT_EQ(stored_names().size(), 2u);
  std::filesystem::remove(churn);
  apply();
  apply();
  // The id is lost again and two more applies add only one line.
  EXPECT_EQ(left_out_lines(), 2);
  sim->fail_call(WfpCall::AppIdFromFileName, 1, wfp_code::access_denied);
  apply();
  // A different failure code counts as a change and is logged again, yet the apply still ends ok.
  EXPECT_EQ(left_out_lines(), 3);
  EXPECT_EQ(log_lines().back().substr(0, 14), "[wfp] apply ok");
}

// ---- What the installed filters let through ----

class Classification : public FilterApply {
 protected:
  // The layer follows the address family, and the application id is that of exe. Tests expect 0
  // where no installed filter should decide.
  std::uint32_t classify(const std::string& exe, std::string_view remote) {
    WfpEngineSim::ClassifyRequest request;
    request.remote = ip(remote);
    request.layer = request.remote.is_v4() ? LAYER_ALE_AUTH_CONNECT_V4 : LAYER_ALE_AUTH_CONNECT_V6;
    request.app_id = app_id(exe);
    return sim->classify(request).action;
  }
};

TEST_F(Classification, BlockedCountryNeverBlockSpaceAndApplicationExceptions) {
  const std::string other = make_exe("other.exe");
  rules.blocklist.countries = {"AA"};
  rules.blocklist.blocked_apps = {AppBlock{b_exe, {"AA"}, {}, AppRuleKind::Exe}};
  apply();
  // Other applications are blocked on both families of AA's ranges by the country filters, weight
  // 0x1000.
  EXPECT_EQ(classify(other, "1.0.0.5"), WFP_ACTION_BLOCK);
  EXPECT_EQ(classify(other, "2a00::5"), WFP_ACTION_BLOCK);
  EXPECT_EQ(classify(other, "192.168.1.1"), 0u);  // in AA's table ranges, but never blocked
  EXPECT_EQ(classify(other, "3.0.0.1"), 0u);
  // The exception's weight, 0x3900, is above the country block's 0x1000. For other addresses
  // b.exe's no-internet block, 0x3800, still decides.
  EXPECT_EQ(classify(b_exe, "1.0.0.5"), WFP_ACTION_PERMIT);  // its exception beats the country block
  EXPECT_EQ(classify(b_exe, "3.0.0.1"), WFP_ACTION_BLOCK);   // everything else stays blocked for it
}

TEST_F(Classification, AllowlistModePermitsApprovedApplicationsOnly) {
  const std::string approved = make_exe("approved.exe");
  const std::string other = make_exe("other.exe");
  rules.allowlist = true;
  rules.blocklist.countries = {"AA"};
  rules.blocklist.allowed_apps = {approved};
  alert_blocks = {AlertBlock{approved, ip("3.0.0.9")}};
  apply();
  // In allowlist mode everything is blocked by the 0x800 block-all, and the approved application's
  // 0x3a00 permit lifts it.
  EXPECT_EQ(classify(approved, "3.0.0.1"), WFP_ACTION_PERMIT);
  EXPECT_EQ(classify(approved, "1.0.0.5"), WFP_ACTION_PERMIT);  // approval beats the country block
  // The alert block, 0x3c00, outweighs the approval's 0x3a00.
  EXPECT_EQ(classify(approved, "3.0.0.9"), WFP_ACTION_BLOCK);   // an alert block beats approval
  EXPECT_EQ(classify(other, "3.0.0.1"), WFP_ACTION_BLOCK);
  // Private and link-local space is permitted by the 0x3b00 private-space filters, even for
  // unapproved applications.
  EXPECT_EQ(classify(other, "192.168.1.1"), WFP_ACTION_PERMIT);
  EXPECT_EQ(classify(other, "fe80::1"), WFP_ACTION_PERMIT);
}

}  // namespace
}  // namespace hm
