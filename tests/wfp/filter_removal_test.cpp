/*
 * Checks the removal of the program's WFP filters against WfpEngineSim: list_own_filter_ids,
 * remove_own_filters, remove_all_rules, count_leftover_persistent and the status texts built from
 * their results. Filters of the program carry its provider key; add_foreign makes one without it
 * that every operation must leave alone. Listing reads the v4 connect layer, then the v6 one, in
 * pages of up to 128, and removal runs inside one transaction. fail_call makes the nth call of a
 * kind return a chosen status, which is how each test reaches an abort, a skipped delete or a
 * reported error.
 */
#include "wfp/filter_removal.hpp"

#include <gtest/gtest.h>

#include "wfp_fixture.hpp"

namespace hm {
namespace {

using testing::add_filter;
using testing::add_program_filters;
using testing::open_session;
using testing::program_filter;

class FilterRemovalTest : public testing::WfpFixture {
 protected:
  // Each call replaces the receiver so the new engine's channel stays open; a test may pass its
  // own WfpEngineSim, otherwise the fixture's sim is used.
  std::unique_ptr<WfpEngine> make_engine(bool persistent, std::shared_ptr<WfpEngineSim> engine = nullptr) {
    auto [tx, rx] = make_channel<BlockEvent>();
    receiver = std::move(rx);
    return std::make_unique<WfpEngine>(engine ? engine : sim, std::move(tx), persistent);
  }
  // A filter on the default sublayer from another product.
  std::uint64_t add_foreign(WfpSessionHandle session) {
    // Without a provider key and on the zero sublayer, the filter is not the program's, so listing
    // and removal must pass it by.
    WfpFilter f = program_filter(LAYER_ALE_AUTH_CONNECT_V4, "other product");
    f.provider_key.reset();
    f.sublayer = Guid{};
    return add_filter(*sim, session, f);
  }
  Receiver<BlockEvent> receiver;
};

TEST_F(FilterRemovalTest, ListsOwnFiltersV4ThenV6) {
  auto engine = make_engine(false);
  ASSERT_TRUE(open_engine(*engine));
  WfpSessionHandle s = *engine->engine;
  // The v6 filter is added first and the permit filter last, so the expected order shows v4 is
  // listed before v6 whatever the adding order, and that a permit action is listed too.
  std::uint64_t v6 = add_filter(*sim, s, program_filter(LAYER_ALE_AUTH_CONNECT_V6, "v6"));
  std::uint64_t v4a = add_filter(*sim, s, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "v4a"));
  add_foreign(s);
  std::uint64_t v4b =
      add_filter(*sim, s, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "v4b", false, 0x3900, WFP_ACTION_PERMIT));
  // The foreign filter is absent from the result because the listing selects by the program's
  // provider.
  auto ids = list_own_filter_ids(*sim, s);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::uint64_t>{v4a, v4b, v6}));
}

// 128 sits exactly on the page size and 300 spans three pages, so both the empty closing page and
// the short last page end a layer.
TEST_F(FilterRemovalTest, ListingReadsFullPagesUntilAShortOrEmptyOne) {
  for (int n : {128, 300}) {
    auto engine = make_engine(false, std::make_shared<WfpEngineSim>(dir.path() / std::to_string(n)));
    auto& api = static_cast<WfpEngineSim&>(*engine->api);
    ASSERT_TRUE(open_engine(*engine));
    add_program_filters(api, *engine->engine, LAYER_ALE_AUTH_CONNECT_V4, n);
    auto ids = list_own_filter_ids(api, *engine->engine);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->size(), static_cast<std::size_t>(n));
    // 128: 128 then an empty page on v4, one empty page on v6. 300: 128, 128, 44; then v6.
    EXPECT_EQ(api.call_count(WfpCall::FilterEnum), n == 128 ? 3u : 4u);
    // One enum handle per layer, each destroyed after its pages are read.
    EXPECT_EQ(api.call_count(WfpCall::FilterDestroyEnumHandle), 2u);
  }
}

TEST_F(FilterRemovalTest, ListingErrorsAreFilterEnum) {
  auto engine = make_engine(false);
  ASSERT_TRUE(open_engine(*engine));
  WfpSessionHandle s = *engine->engine;
  add_program_filters(*sim, s, LAYER_ALE_AUTH_CONNECT_V4, 3);

  // The error text names FwpmFilterEnum0 although handle creation failed: every listing failure
  // reports the same kind.
  sim->fail_call(WfpCall::FilterCreateEnumHandle, 1, 0x80320004);
  auto ids = list_own_filter_ids(*sim, s);
  ASSERT_FALSE(ids);
  EXPECT_EQ(to_string(ids.error()), "FwpmFilterEnum0 failed: 0x80320004");
  EXPECT_EQ(sim->call_count(WfpCall::FilterCreateEnumHandle), 1u);  // the v6 layer is not tried

  sim->fail_call(WfpCall::FilterEnum, 1, 0x8032001D);
  unsigned destroyed = sim->call_count(WfpCall::FilterDestroyEnumHandle);
  ids = list_own_filter_ids(*sim, s);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error(), (WfpError{WfpErrorKind::FilterEnum, 0x8032001D}));
  // The handle is destroyed even though reading a page failed.
  EXPECT_EQ(sim->call_count(WfpCall::FilterDestroyEnumHandle), destroyed + 1);
}

TEST_F(FilterRemovalTest, RemoveOwnFiltersDeletesThemInOneTransaction) {
  auto engine = make_engine(false);
  ASSERT_TRUE(open_engine(*engine));
  WfpSessionHandle s = *engine->engine;
  add_program_filters(*sim, s, LAYER_ALE_AUTH_CONNECT_V4, 5);
  add_program_filters(*sim, s, LAYER_ALE_AUTH_CONNECT_V6, 2);
  std::uint64_t foreign = add_foreign(s);
  // Both the last-added ids and the own set hold ids that are not the stored ones; removal must
  // empty them regardless.
  engine->last_added_ids = {1, 2};
  const std::uint64_t ids[] = {1, 2};
  engine->own_filter_ids->replace(ids);

  auto removed = remove_own_filters(*engine);
  ASSERT_TRUE(removed);
  // 7 is the 5 v4 and 2 v6 filters of the program; the foreign filter stays.
  EXPECT_EQ(*removed, 7u);
  auto left = sim->stored_filters();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, foreign);
  EXPECT_TRUE(engine->last_added_ids.empty());
  EXPECT_EQ(engine->own_filter_ids->size(), 0u);
  // Provider and sublayer stay.
  EXPECT_EQ(sim->stored_providers().size(), 1u);
}

TEST_F(FilterRemovalTest, RemoveOwnFiltersFailures) {
  // The session cannot open: its error, and the id set stays.
  auto engine = make_engine(false);
  const std::uint64_t ids[] = {42};
  engine->own_filter_ids->replace(ids);
  // 0x6D9 appears in the message as eight hex digits, 0x000006D9.
  sim->fail_call(WfpCall::EngineOpen, 1, 0x6D9);
  auto removed = remove_own_filters(*engine);
  ASSERT_FALSE(removed);
  EXPECT_EQ(to_string(removed.error()), "FwpmEngineOpen0 failed: 0x000006D9");
  // The set keeps 42 because nothing was removed.
  EXPECT_EQ(engine->own_filter_ids->size(), 1u);

  ASSERT_TRUE(open_engine(*engine));
  // From here on the session is open and three filters of the program exist, so each step below
  // shows what its failure leaves behind.
  add_program_filters(*sim, *engine->engine, LAYER_ALE_AUTH_CONNECT_V4, 3);

  sim->fail_call(WfpCall::TransactionBegin, 1, 0x80320012);
  EXPECT_EQ(remove_own_filters(*engine).error(), (WfpError{WfpErrorKind::TransactionBegin, 0x80320012}));

  // An enumeration failure aborts: nothing is deleted.
  sim->fail_call(WfpCall::FilterEnum, 1, 0x8032001D);
  EXPECT_EQ(remove_own_filters(*engine).error(), (WfpError{WfpErrorKind::FilterEnum, 0x8032001D}));
  // The abort count is 1 because the begin failure above opened no transaction to abort.
  EXPECT_EQ(sim->call_count(WfpCall::TransactionAbort), 1u);
  EXPECT_EQ(sim->stored_filters().size(), 3u);

  // A failed commit leaves the filters and the set as they were.
  sim->fail_call(WfpCall::TransactionCommit, 1, 0x80320010);
  EXPECT_EQ(remove_own_filters(*engine).error(), (WfpError{WfpErrorKind::TransactionCommit, 0x80320010}));
  EXPECT_EQ(sim->stored_filters().size(), 3u);
  // The set still holds 42 from the start, since a failed commit removes nothing.
  EXPECT_EQ(engine->own_filter_ids->size(), 1u);

  // Single deletes that fail are skipped and not counted.
  sim->fail_call(WfpCall::FilterDelete, 2, 0x80320003);
  auto count = remove_own_filters(*engine);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(engine->own_filter_ids->size(), 0u);
}

TEST_F(FilterRemovalTest, RemoveAllRulesTakesEverythingOfTheProgram) {
  auto worker = make_engine(true);
  ASSERT_TRUE(open_engine(*worker));
  // 130 persistent v4 filters need a second page, so removal must read past the first 128.
  add_program_filters(*sim, *worker->engine, LAYER_ALE_AUTH_CONNECT_V4, 130, true);
  add_program_filters(*sim, *worker->engine, LAYER_ALE_AUTH_CONNECT_V6, 4, true);
  add_foreign(*worker->engine);

  // remove_all_rules opens its own session on the engine it is given, and unlike
  // remove_own_filters also deletes the program's provider and sublayer.
  auto removed = remove_all_rules(sim.get());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 134u);
  EXPECT_EQ(remove_all_rules_report(removed), "removed 134 persistent WFP filters");
  EXPECT_EQ(sim->stored_filters().size(), 1u);
  EXPECT_TRUE(sim->stored_providers().empty());
  EXPECT_TRUE(sim->stored_sublayers().empty());
  EXPECT_EQ(sim->open_sessions(), 1u);  // only the worker's; the cleanup session is closed

  // Nothing of the program left: provider and sublayer deletes fail quietly, the count is 0.
  removed = remove_all_rules(sim.get());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0u);
}

TEST_F(FilterRemovalTest, RemoveAllRulesInAnotherProcessFindsPersistentFilters) {
  {
    // The engine made in this block is destroyed when it ends; make_sim engines share the
    // fixture's store file, so a later one reads the persistent filters written here.
    auto earlier_run = make_engine(true, make_sim());
    ASSERT_TRUE(open_engine(*earlier_run));
    add_program_filters(*earlier_run->api, *earlier_run->engine, LAYER_ALE_AUTH_CONNECT_V4, 3, true);
  }
  auto later = make_sim();
  // A fresh engine on the same store counts the three filters left by the earlier one.
  EXPECT_EQ(count_leftover_persistent(later.get()), 3u);
  auto removed = remove_all_rules(later.get());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 3u);
  auto fresh = make_sim();
  EXPECT_TRUE(fresh->stored_filters().empty());
  EXPECT_TRUE(fresh->stored_providers().empty());
  EXPECT_EQ(count_leftover_persistent(fresh.get()), 0u);
}

TEST_F(FilterRemovalTest, RemoveAllRulesSkipsWhatFailsAndReportsSessionErrors) {
  auto worker = make_engine(false);
  ASSERT_TRUE(open_engine(*worker));
  add_program_filters(*sim, *worker->engine, LAYER_ALE_AUTH_CONNECT_V4, 3);
  add_program_filters(*sim, *worker->engine, LAYER_ALE_AUTH_CONNECT_V6, 2);

  // A failed session open is not an error result to the report helpers: both render zero removed
  // with the open error in parentheses.
  sim->fail_call(WfpCall::EngineOpen, 1, 5);
  auto removed = remove_all_rules(sim.get());
  EXPECT_EQ(remove_all_rules_report(removed),
            "removed 0 persistent WFP filters (err: FwpmEngineOpen0 failed: 0x00000005)");
  EXPECT_EQ(removed_persistent_status(removed), "Removed 0 persistent filters (FwpmEngineOpen0 failed: 0x00000005)");

  std::size_t sessions = sim->open_sessions();
  sim->fail_call(WfpCall::TransactionBegin, 1, 0x80320012);
  removed = remove_all_rules(sim.get());
  // A failed begin is returned as the error and the cleanup session is closed again, as the
  // unchanged session count shows.
  EXPECT_EQ(removed.error(), (WfpError{WfpErrorKind::TransactionBegin, 0x80320012}));
  EXPECT_EQ(sim->open_sessions(), sessions);

  sim->fail_call(WfpCall::TransactionCommit, 1, 0x80320010);
  removed = remove_all_rules(sim.get());
  // A failed commit reports zero leftover filters with the commit error, and all five filters
  // stay.
  EXPECT_EQ(removed_leftover_status(removed), "Removed 0 leftover filters (FwpmTransactionCommit0 failed: 0x80320010)");
  EXPECT_EQ(sim->stored_filters().size(), 5u);
  EXPECT_EQ(sim->open_sessions(), sessions);

  // The v4 handle fails: the v6 layer is still cleaned. A filter that is gone by the time it is
  // deleted is not counted.
  sim->fail_call(WfpCall::FilterCreateEnumHandle, 1, 0x80320004);
  sim->fail_call(WfpCall::FilterDelete, 1, 0x80320003);
  removed = remove_all_rules(sim.get());
  ASSERT_TRUE(removed);
  // Only the two v6 filters are reached and one delete fails, so exactly one is removed and 4 of
  // the 5 remain.
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(removed_leftover_status(removed), "Removed 1 leftover filters");
  EXPECT_EQ(removed_persistent_status(removed), "Removed 1 persistent filters");
  EXPECT_EQ(sim->stored_filters().size(), 4u);
  // The sublayer is still in use by the v4 filters, so it and the provider stay.
  EXPECT_EQ(sim->stored_sublayers().size(), 1u);
}

TEST_F(FilterRemovalTest, CountLeftoverPersistentCountsOnlyPersistentFiltersOfTheProgram) {
  auto s = open_session(*sim, false);
  testing::add_program_objects(*sim, s, true);
  // 200 persistent v4 filters need two pages; the 5 non-persistent v6 filters must not be counted,
  // giving 200 + 2.
  add_program_filters(*sim, s, LAYER_ALE_AUTH_CONNECT_V4, 200, true);
  add_program_filters(*sim, s, LAYER_ALE_AUTH_CONNECT_V6, 2, true);
  add_program_filters(*sim, s, LAYER_ALE_AUTH_CONNECT_V6, 5, false);
  EXPECT_EQ(count_leftover_persistent(sim.get()), 202u);

  // A failed page ends that layer only.
  sim->fail_call(WfpCall::FilterEnum, 2, 0x8032001D);
  // The second FilterEnum call is v4's second page: its 128-entry first page is counted, the other
  // 72 are lost, and v6's 2 are still read.
  EXPECT_EQ(count_leftover_persistent(sim.get()), 128u + 2u);
  sim->fail_call(WfpCall::EngineOpen, 1, 5);
  // With no session there is nothing to count, so the result is 0 rather than an error.
  EXPECT_EQ(count_leftover_persistent(sim.get()), 0u);
}

}  // namespace
}  // namespace hm
