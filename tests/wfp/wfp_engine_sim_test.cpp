/*
 * Checks WfpEngineSim: Guid text and order, sessions and transactions with commit and abort,
 * dynamic objects that end with their session, persistent ones kept in a state file that other
 * engines and processes read, paged snapshot enumeration, classification by weight and sublayer,
 * net-event subscriptions, injected failures, quotas and the state file's location. Most tests use
 * the fixture's sim and store() with the helpers open_session, add_program_objects (the program's
 * provider and sublayer) and add_filter. enumerate_ids reads one layer's program filters page by
 * page; open_as and add_until_refused, near the end, open sessions under an account and scope and
 * add filters until a bound refuses one.
 */
#include "platform/wfp_engine_sim.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <thread>

#include "platform/files.hpp"
#include "platform/native_files.hpp"
#include "wfp_fixture.hpp"

namespace hm {
namespace {

using testing::add_filter;
using testing::add_program_filters;
using testing::add_program_objects;
using testing::open_session;
using testing::program_filter;

class WfpEngineSimTest : public testing::WfpFixture {};

// Opens an enum handle for the program's filters on one layer, reads pages of up to 128 until an
// empty one, and destroys the handle. There is always one closing call that returns nothing: 300
// filters give pages 128, 128, 44, 0. Statuses are checked with EXPECT so a failure still returns
// what was read.
std::vector<std::uint64_t> enumerate_ids(WfpEngineApi& api, WfpSessionHandle session, const Guid& layer,
                                         std::vector<std::size_t>* page_sizes = nullptr) {
  WfpEnumHandle handle;
  EXPECT_EQ(api.filter_create_enum_handle(session, WfpFilterEnumTemplate{PROVIDER_KEY, layer}, handle), 0u);
  std::vector<std::uint64_t> ids;
  std::vector<WfpFilterEntry> page;
  do {
    EXPECT_EQ(api.filter_enum(session, handle, 128, page), 0u);
    if (page_sizes) page_sizes->push_back(page.size());
    for (const auto& entry : page) ids.push_back(entry.id);
  } while (!page.empty());
  EXPECT_EQ(api.filter_destroy_enum_handle(session, handle), 0u);
  return ids;
}

TEST(Guid, TextRoundTrip) {
  // The bytes follow the text from the first, so the leading "c3" is byte 0 and the closing "82"
  // byte 15.
  constexpr Guid g = make_guid("c38d57d1-05a7-4c33-904f-7fbceee60e82");
  EXPECT_EQ(g.bytes[0], 0xc3);
  EXPECT_EQ(g.bytes[15], 0x82);
  EXPECT_EQ(to_string(g), "{c38d57d1-05a7-4c33-904f-7fbceee60e82}");
  // Parsing accepts braces and upper case or neither; a hyphen in the wrong place or a non-hex
  // digit gives nullopt.
  EXPECT_EQ(parse_guid("{C38D57D1-05A7-4C33-904F-7FBCEEE60E82}"), g);
  EXPECT_EQ(parse_guid("c38d57d1-05a7-4c33-904f-7fbceee60e82"), g);
  EXPECT_EQ(parse_guid("c38d57d1-05a7-4c33-904f7fbceee60e82-"), std::nullopt);
  EXPECT_EQ(parse_guid("c38d57d1-05a7-4c33-904f-7fbceee60e8g"), std::nullopt);
}

// Keys order as their bytes do from the first, also within each eight-byte half and across
// the two halves (the order of the engine's maps and of its store file).
TEST(Guid, OrdersByItsBytesFromTheFirst) {
  // Each pair differs first at one byte: the first byte, a byte on each side of the eight-byte
  // halves, and the last byte. The earlier differing byte decides even when a later one is larger,
  // as with 00ff… against 0100….
  const struct {
    Guid smaller, larger;
  } cases[] = {
      {make_guid("00ff0000-0000-0000-0000-000000000000"), make_guid("01000000-0000-0000-0000-000000000000")},
      {make_guid("00000000-0000-0000-ff00-000000000000"), make_guid("00000000-0000-0001-0000-000000000000")},
      {make_guid("00000000-0000-0000-0000-0000000000ff"), make_guid("00000000-0000-0000-0000-000000000100")},
  };
  for (const auto& c : cases) {
    EXPECT_LT(c.smaller, c.larger) << to_string(c.smaller);
    EXPECT_NE(c.smaller, c.larger);
    // A copy compares equal, so order and equality agree.
    EXPECT_EQ(c.larger, Guid{c.larger});
  }
  EXPECT_TRUE(Guid{}.is_zero());
  EXPECT_FALSE(make_guid("00000000-0000-0000-0000-000000000001").is_zero());
}

// A transaction makes a delete, an add and a new sublayer; abort must bring back exactly the state
// before begin, and commit must apply the same kind of changes.
TEST_F(WfpEngineSimTest, CommitAppliesEverythingAndAbortRestoresEverything) {
  auto s = open_session(*sim, true);
  add_program_objects(*sim, s, false);
  std::uint64_t kept = add_filter(*sim, s, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "kept"));

  ASSERT_EQ(sim->transaction_begin(s), 0u);
  EXPECT_EQ(sim->filter_delete_by_id(s, kept), 0u);
  add_filter(*sim, s, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "new"));
  EXPECT_EQ(sim->sublayer_add(s, WfpSublayer{make_guid("00000000-0000-0000-0000-0000000000aa"), "other", "", false,
                                             std::nullopt, 1}),
            0u);
  // Inside the transaction the session sees its own changes.
  EXPECT_EQ(enumerate_ids(*sim, s, LAYER_ALE_AUTH_CONNECT_V4).size(), 1u);
  ASSERT_EQ(sim->transaction_abort(s), 0u);

  auto filters = sim->stored_filters();
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].id, kept);
  // The one sublayer left is the program's; the sublayer added in the aborted transaction is gone.
  EXPECT_EQ(sim->stored_sublayers().size(), 1u);

  ASSERT_EQ(sim->transaction_begin(s), 0u);
  EXPECT_EQ(sim->filter_delete_by_id(s, kept), 0u);
  std::uint64_t added = add_filter(*sim, s, program_filter(LAYER_ALE_AUTH_CONNECT_V6, "v6"));
  // The v6 filter gets an id different from kept's, which stays deleted.
  ASSERT_EQ(sim->transaction_commit(s), 0u);
  filters = sim->stored_filters();
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].id, added);
  EXPECT_NE(added, kept);
}

// A replace that adds back the filters it deleted, partly in a new order, keeps every filter
// whole after commit and after abort; those it takes back keep their ids, the new one comes last.
TEST_F(WfpEngineSimTest, AReplaceOfTheSameFiltersKeepsThemWholeAfterCommitOrAbort) {
  auto s = open_session(*sim, true);
  add_program_objects(*sim, s, false);
  const std::vector<WfpFilter> before = {program_filter(LAYER_ALE_AUTH_CONNECT_V4, "a"),
                                         program_filter(LAYER_ALE_AUTH_CONNECT_V4, "b"),
                                         program_filter(LAYER_ALE_AUTH_CONNECT_V6, "c")};
  std::vector<std::uint64_t> ids;
  for (const auto& f : before) ids.push_back(add_filter(*sim, s, f));
  // before[1] comes back after a new filter, so the order differs from before.
  const std::vector<WfpFilter> after = {before[0], program_filter(LAYER_ALE_AUTH_CONNECT_V4, "new"), before[2],
                                        before[1]};
  auto stored = [&] {
    std::vector<WfpFilter> filters;
    for (auto& f : sim->stored_filters()) filters.push_back(f.filter);
    return filters;
  };
  // Abort runs first so that the committed run starts from the original three filters again.
  for (bool commit : {false, true}) {
    ASSERT_EQ(sim->transaction_begin(s), 0u);
    for (std::uint64_t id : ids) ASSERT_EQ(sim->filter_delete_by_id(s, id), 0u);
    for (const auto& f : after) add_filter(*sim, s, f);
    if (commit) {
      ASSERT_EQ(sim->transaction_commit(s), 0u);
      // The three taken-back filters keep their places; only the new one is appended.
      EXPECT_EQ(stored(), (std::vector<WfpFilter>{before[0], before[1], before[2], after[1]}));
    } else {
      ASSERT_EQ(sim->transaction_abort(s), 0u);
      EXPECT_EQ(stored(), before);
    }
  }
}

// A replace that adds back, in order, the filters it deleted (the layers' enumerations interleave
// the ids) leaves every filter as it was, ids included; its commit neither passes the commit
// gate nor writes the state file. A change part-way gives only the changed filter a new id: the
// filters after it are taken back, and the file gains the change alone.
TEST_F(WfpEngineSimTest, AReplaceByTheSameFiltersKeepsTheirIdsAndChangesNothing) {
  auto s = open_session(*sim, false);
  add_program_objects(*sim, s, true);
  // Builds a persistent filter with remote range low to low + 9; for v6 the value goes in the
  // first byte of the address, so the filters in the set differ only by range.
  auto ranged = [](const Guid& layer, const std::string& name, std::uint32_t low) {
    WfpFilter f = program_filter(layer, name, true);
    if (layer == LAYER_ALE_AUTH_CONNECT_V4) f.conditions = {WfpRemoteRangeV4{low, low + 9}};
    else f.conditions = {WfpRemoteRangeV6{{static_cast<std::uint8_t>(low)}, {static_cast<std::uint8_t>(low + 9)}}};
    return f;
  };
  // v4 and v6 filters alternate, so each layer's ids are interleaved with the other's; replace
  // deletes layer by layer but adds in set order, and the engine must still match every filter
  // back.
  const std::vector<WfpFilter> set = {ranged(LAYER_ALE_AUTH_CONNECT_V4, "a", 10), ranged(LAYER_ALE_AUTH_CONNECT_V4, "a", 30),
                                      ranged(LAYER_ALE_AUTH_CONNECT_V6, "b", 10), ranged(LAYER_ALE_AUTH_CONNECT_V4, "c", 50),
                                      ranged(LAYER_ALE_AUTH_CONNECT_V6, "b", 40)};
  auto replace = [&](const std::vector<WfpFilter>& filters) {
    EXPECT_EQ(sim->transaction_begin(s), 0u);
    for (const Guid& layer : {LAYER_ALE_AUTH_CONNECT_V4, LAYER_ALE_AUTH_CONNECT_V6})
      for (std::uint64_t id : enumerate_ids(*sim, s, layer)) EXPECT_EQ(sim->filter_delete_by_id(s, id), 0u);
    std::vector<std::uint64_t> ids;
    for (const auto& f : filters) ids.push_back(add_filter(*sim, s, f));
    EXPECT_EQ(sim->transaction_commit(s), 0u);
    return ids;
  };
  const std::vector<std::uint64_t> first = replace(set);
  const auto stored = sim->stored_filters();
  const auto written = file_identity(store());  // a write renames a new file into place
  unsigned gate_calls = 0;
  // The gate counts commits that reach it; returning ok lets them pass.
  sim->set_commit_gate([&](std::span<const WfpEngineSim::CommittedFilter>) {
    ++gate_calls;
    return wfp_code::ok;
  });

  // The same set gives the same ids, never calls the gate and leaves the file in place.
  EXPECT_EQ(replace(set), first);
  EXPECT_EQ(gate_calls, 0u);
  EXPECT_EQ(file_identity(store()), written);
  const auto again = sim->stored_filters();
  ASSERT_EQ(again.size(), stored.size());
  for (std::size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].id, stored[i].id);
    EXPECT_EQ(again[i].filter, stored[i].filter);
  }
  // The v6 layer still lists the third and fifth filters under their first ids.
  EXPECT_EQ(enumerate_ids(*sim, s, LAYER_ALE_AUTH_CONNECT_V6), (std::vector<std::uint64_t>{first[2], first[4]}));

  std::vector<WfpFilter> changed = set;
  // Only the third filter changes (range start 10 to 20); the others stay as they were.
  changed[2] = ranged(LAYER_ALE_AUTH_CONNECT_V6, "b", 20);
  const std::size_t size_before = read_file(store())->size();
  const std::vector<std::uint64_t> ids = replace(changed);
  EXPECT_EQ(gate_calls, 1u);
  EXPECT_NE(file_identity(store()), written);
  EXPECT_EQ(ids[0], first[0]);
  EXPECT_EQ(ids[1], first[1]);
  // The changed filter gets an id above every earlier one, first[4] being the last id added; the
  // two filters added after it are still taken back under their old ids.
  EXPECT_GT(ids[2], first[4]);
  EXPECT_EQ(ids[3], first[3]);
  EXPECT_EQ(ids[4], first[4]);
  std::vector<WfpFilter> now;
  for (const auto& f : sim->stored_filters()) now.push_back(f.filter);
  // Stored order keeps the unchanged filters where they were and puts the changed one last.
  EXPECT_EQ(now, (std::vector<WfpFilter>{set[0], set[1], set[3], set[4], changed[2]}));
  // Appended: the deleted filter and the new one, not the store again.
  const std::string text = *read_file(store());
  EXPECT_TRUE(text.starts_with(text.substr(0, size_before)));
  // The new tail stays below 400 bytes, which only a record of the delete and the add fits, not a
  // rewritten store.
  EXPECT_LT(text.size() - size_before, 400u) << text.substr(size_before);
  // The next engine on the store reads the same filters and ids.
  sim->set_commit_gate(nullptr);
  std::vector<std::uint64_t> reread;
  for (const auto& f : make_sim()->stored_filters()) reread.push_back(f.id);
  // An engine reading the file afterwards sees the same ids in stored order, the changed filter
  // last.
  EXPECT_EQ(reread, (std::vector<std::uint64_t>{ids[0], ids[1], ids[3], ids[4], ids[2]}));
}

// Taking filters back is undone by an abort like any other change.
TEST_F(WfpEngineSimTest, AnAbortedReplaceByTheSameFiltersLeavesThemInForce) {
  auto s = open_session(*sim, true);
  add_program_objects(*sim, s, false);
  const WfpFilter a = program_filter(LAYER_ALE_AUTH_CONNECT_V4, "a");
  const WfpFilter b = program_filter(LAYER_ALE_AUTH_CONNECT_V4, "b");
  const std::uint64_t a_id = add_filter(*sim, s, a);
  const std::uint64_t b_id = add_filter(*sim, s, b);
  ASSERT_EQ(sim->transaction_begin(s), 0u);
  ASSERT_EQ(sim->filter_delete_by_id(s, a_id), 0u);
  ASSERT_EQ(sim->filter_delete_by_id(s, b_id), 0u);
  // Adding a back inside the transaction takes back its old id.
  EXPECT_EQ(add_filter(*sim, s, a), a_id);
  ASSERT_EQ(sim->transaction_abort(s), 0u);
  const auto stored = sim->stored_filters();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, a_id);
  EXPECT_EQ(stored[1].id, b_id);
  // After abort b is whole again and both keep their ids, so taking a back was undone along with
  // the deletes.
  EXPECT_EQ(stored[1].filter, b);
}

TEST_F(WfpEngineSimTest, TransactionStatuses) {
  auto s = open_session(*sim, true);
  // Commit and abort without a transaction fail; a second begin fails while one is open; an
  // unknown handle fails.
  EXPECT_EQ(sim->transaction_commit(s), wfp_code::no_txn_in_progress);
  EXPECT_EQ(sim->transaction_abort(s), wfp_code::no_txn_in_progress);
  ASSERT_EQ(sim->transaction_begin(s), 0u);
  EXPECT_EQ(sim->transaction_begin(s), wfp_code::txn_in_progress);
  EXPECT_EQ(sim->transaction_commit(s), 0u);
  EXPECT_EQ(sim->transaction_begin(WfpSessionHandle{999}), wfp_code::invalid_handle);
}

TEST_F(WfpEngineSimTest, ClosingASessionAbortsItsTransaction) {
  auto s = open_session(*sim, false);
  ASSERT_EQ(sim->transaction_begin(s), 0u);
  // The provider and sublayer are added inside the transaction, so closing the session must
  // discard them.
  add_program_objects(*sim, s, true);
  ASSERT_EQ(sim->engine_close(s), 0u);
  EXPECT_TRUE(sim->stored_providers().empty());
  // The store file never appears because nothing was committed.
  EXPECT_FALSE(std::filesystem::exists(store()));
  // The lock is free again for another session.
  auto other = open_session(*sim, false);
  EXPECT_EQ(sim->transaction_begin(other), 0u);
  EXPECT_EQ(sim->transaction_commit(other), 0u);
}

TEST_F(WfpEngineSimTest, AnotherSessionWaitsForTheTransaction) {
  auto writer = open_session(*sim, true);
  add_program_objects(*sim, writer, false);
  ASSERT_EQ(sim->transaction_begin(writer), 0u);
  // Ten filters are added inside the open transaction; more follow while the reader waits.
  for (int i = 0; i < 10; ++i) add_filter(*sim, writer, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "f"));

  // With a wait limit the other session's call times out while the transaction is open.
  WfpSessionHandle impatient;
  ASSERT_EQ(sim->engine_open(WFP_AUTHN_WINNT, WfpSession{"x", "", false, 20}, impatient), 0u);
  WfpEnumHandle handle;
  EXPECT_EQ(sim->filter_create_enum_handle(impatient, WfpFilterEnumTemplate{PROVIDER_KEY, LAYER_ALE_AUTH_CONNECT_V4},
                                           handle),
            wfp_code::timeout);

  // Without one it waits and then sees the whole committed set, never a part of it.
  auto reader = open_session(*sim, false);
  std::size_t seen = 0;
  // The reader blocks until the commit; because ten more filters are added meanwhile, seeing 20
  // shows it read the whole commit.
  std::thread waiting([&] { seen = enumerate_ids(*sim, reader, LAYER_ALE_AUTH_CONNECT_V4).size(); });
  for (int i = 0; i < 10; ++i) add_filter(*sim, writer, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "g"));
  ASSERT_EQ(sim->transaction_commit(writer), 0u);
  waiting.join();
  EXPECT_EQ(seen, 20u);
}

TEST_F(WfpEngineSimTest, DynamicSessionObjectsVanishWhenItCloses) {
  auto dynamic = open_session(*sim, true);
  add_program_objects(*sim, dynamic, false);
  add_program_filters(*sim, dynamic, LAYER_ALE_AUTH_CONNECT_V4, 3);
  // A second session stays open, so it is the dynamic session's close, not the engine's last one,
  // that removes its objects.
  auto other = open_session(*sim, false);
  EXPECT_EQ(sim->stored_filters().size(), 3u);
  EXPECT_TRUE(sim->stored_filters()[0].dynamic);
  ASSERT_EQ(sim->engine_close(dynamic), 0u);
  EXPECT_TRUE(sim->stored_filters().empty());
  EXPECT_TRUE(sim->stored_providers().empty());
  EXPECT_TRUE(sim->stored_sublayers().empty());
  EXPECT_EQ(sim->engine_close(other), 0u);
}

// Two clients of one engine (two windows of the engine service): neither lists, deletes or takes
// the other's dynamic filters; each sees persistent ones, and a client's own sessions see each
// other's.
TEST_F(WfpEngineSimTest, ADynamicSessionsFiltersBelongToItsScope) {
  // Opens a session for account 1000 in the given scope.
  auto in_scope = [&](std::uint64_t scope, bool dynamic) {
    WfpSessionHandle session;
    EXPECT_EQ(
        sim->engine_open_in_scope(scope, 1000, WFP_AUTHN_WINNT, WfpSession{"Harrowmark", "s", dynamic, 0}, session),
        0u);
    return session;
  };
  // One persistent filter is left, which every scope sees.
  testing::leave_persistent_filters(*sim, 1);
  const WfpSessionHandle a = in_scope(1, true), a_cleanup = in_scope(1, false), b = in_scope(2, true);
  add_program_filters(*sim, a, LAYER_ALE_AUTH_CONNECT_V4, 2);
  add_program_filters(*sim, b, LAYER_ALE_AUTH_CONNECT_V4, 3);
  const std::vector<std::uint64_t> a_ids = enumerate_ids(*sim, a, LAYER_ALE_AUTH_CONNECT_V4);
  const std::vector<std::uint64_t> b_ids = enumerate_ids(*sim, b, LAYER_ALE_AUTH_CONNECT_V4);
  ASSERT_EQ(a_ids.size(), 3u);  // its own two and the persistent one
  ASSERT_EQ(b_ids.size(), 4u);
  // Another session of scope 1 sees exactly what a sees, a's dynamic filters included.
  EXPECT_EQ(enumerate_ids(*sim, a_cleanup, LAYER_ALE_AUTH_CONNECT_V4), a_ids);
  for (std::uint64_t id : b_ids) {
    if (std::ranges::find(a_ids, id) == a_ids.end()) {
      // b's dynamic filters are invisible to a, so deleting one reports not found rather than
      // deleting it.
      EXPECT_EQ(sim->filter_delete_by_id(a, id), wfp_code::filter_not_found);
    }
  }

  // Whose each filter is, as the reading session sees it.
  WfpEnumHandle handle;
  ASSERT_EQ(sim->filter_create_enum_handle(a_cleanup, WfpFilterEnumTemplate{PROVIDER_KEY, LAYER_ALE_AUTH_CONNECT_V4},
                                           handle), 0u);
  std::vector<WfpFilterOwner> owners;
  ASSERT_EQ(sim->filter_enum_each(a_cleanup, handle, 128,
                                  [&](const WfpFilterEntry&, WfpFilterOwner owner) {
                                    owners.push_back(owner);
                                    return true;
                                  }),
            0u);
  // The persistent filter, lowest id first, has no owning session; a's two dynamic filters show as
  // another session's to a_cleanup.
  EXPECT_EQ(owners, (std::vector{WfpFilterOwner::None, WfpFilterOwner::OtherSession, WfpFilterOwner::OtherSession}));
  ASSERT_EQ(sim->filter_destroy_enum_handle(a_cleanup, handle), 0u);

  // The client's own removal takes its worker's dynamic filters, as within one process.
  ASSERT_EQ(sim->transaction_begin(a_cleanup), 0u);
  for (std::uint64_t id : a_ids) EXPECT_EQ(sim->filter_delete_by_id(a_cleanup, id), 0u);
  ASSERT_EQ(sim->transaction_commit(a_cleanup), 0u);
  // a_cleanup removed a's two and the shared persistent one, so b is left with its own three.
  EXPECT_EQ(enumerate_ids(*sim, b, LAYER_ALE_AUTH_CONNECT_V4).size(), 3u);
}

// What a transaction starts from, for a client that tells the outcome of its adds itself.
TEST_F(WfpEngineSimTest, TransactionFactsAreTheNextIdAndTheObjects) {
  auto session = open_session(*sim, false);
  // Without a transaction there are no facts to give.
  EXPECT_FALSE(sim->transaction_facts(session));  // no transaction
  add_program_objects(*sim, session, true);
  ASSERT_EQ(sim->transaction_begin(session), 0u);
  auto facts = sim->transaction_facts(session);
  ASSERT_TRUE(facts);
  // Each provider and sublayer is listed with its persistent flag.
  EXPECT_EQ(facts->providers, (std::vector<std::pair<Guid, bool>>{{PROVIDER_KEY, true}}));
  EXPECT_EQ(facts->sublayers, (std::vector<std::pair<Guid, bool>>{{SUBLAYER_KEY, true}}));
  // The next add receives exactly the predicted id.
  EXPECT_EQ(testing::add_filter(*sim, session, testing::program_filter(LAYER_ALE_AUTH_CONNECT_V4, "f")),
            facts->next_filter_id);
  ASSERT_EQ(sim->transaction_abort(session), 0u);
}

TEST_F(WfpEngineSimTest, PersistentObjectsOutliveTheEngineThroughTheStateFile) {
  std::vector<std::uint64_t> ids;
  // The tab, backslash and quotes in the name must survive being written to the state file and
  // read back.
  WfpFilter ranged = program_filter(LAYER_ALE_AUTH_CONNECT_V6, "name\twith tab\\ and \"quotes\"", true, 0x3900,
                                    WFP_ACTION_PERMIT);
  WfpRemoteRangeV6 range;
  range.low[0] = 0x20;
  range.high[0] = 0x20;
  range.high[15] = 0xff;
  // A v6 range and an app-id condition together, so both condition kinds are read back.
  ranged.conditions = {range, WfpAppIdEquals{{'a', 0, 0, 0}}};
  {
    auto first = make_sim();
    auto s = open_session(*first, false);
    add_program_objects(*first, s, true);
    ASSERT_EQ(first->transaction_begin(s), 0u);
    ids.push_back(add_filter(*first, s, ranged));
    ids.push_back(add_filter(*first, s, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "v4", true)));
    // Not persistent: lives only as long as this engine.
    add_filter(*first, s, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "session only", false));
    ASSERT_EQ(first->transaction_commit(s), 0u);
    ASSERT_EQ(first->engine_close(s), 0u);
  }
  auto second = make_sim();
  auto filters = second->stored_filters();
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0].id, ids[0]);
  EXPECT_EQ(filters[0].filter.display_name, ranged.display_name);
  EXPECT_EQ(filters[0].filter.conditions, ranged.conditions);
  EXPECT_EQ(filters[0].filter.weight, 0x3900u);
  EXPECT_EQ(filters[0].filter.action, WFP_ACTION_PERMIT);
  EXPECT_TRUE(filters[0].filter.persistent);
  EXPECT_EQ(filters[1].id, ids[1]);
  ASSERT_EQ(second->stored_providers().size(), 1u);
  EXPECT_EQ(second->stored_providers()[0].description, "Country-level outbound block");
  ASSERT_EQ(second->stored_sublayers().size(), 1u);
  // The sublayer's weight is read back as well as the filters'.
  EXPECT_EQ(second->stored_sublayers()[0].weight, 0xF000);

  // New ids never repeat stored ones.
  auto s = open_session(*second, false);
  // The second engine's next id continues past the stored ones.
  std::uint64_t fresh = add_filter(*second, s, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "fresh", true));
  EXPECT_GT(fresh, ids[1]);
}

TEST_F(WfpEngineSimTest, AnEngineSeesWhatAnotherEngineOnTheSameFileChanged) {
  auto writer = make_sim();
  auto w = open_session(*writer, false);
  add_program_objects(*writer, w, true);
  add_program_filters(*writer, w, LAYER_ALE_AUTH_CONNECT_V4, 2, true);

  auto remover = make_sim();
  auto r = open_session(*remover, false);
  ASSERT_EQ(remover->transaction_begin(r), 0u);
  // The remover empties the layer and deletes the sublayer and provider in its own engine on the
  // same file.
  for (auto id : enumerate_ids(*remover, r, LAYER_ALE_AUTH_CONNECT_V4)) EXPECT_EQ(remover->filter_delete_by_id(r, id), 0u);
  EXPECT_EQ(remover->sublayer_delete_by_key(r, SUBLAYER_KEY), 0u);
  EXPECT_EQ(remover->provider_delete_by_key(r, PROVIDER_KEY), 0u);
  ASSERT_EQ(remover->transaction_commit(r), 0u);

  // The first engine picks the change up at its next transaction.
  ASSERT_EQ(writer->transaction_begin(w), 0u);
  EXPECT_TRUE(enumerate_ids(*writer, w, LAYER_ALE_AUTH_CONNECT_V4).empty());
  // The add succeeds only because the writer saw the provider's deletion; with the old state it
  // would already exist.
  EXPECT_EQ(writer->provider_add(w, program_provider(true)), 0u);
  ASSERT_EQ(writer->transaction_commit(w), 0u);
}

TEST_F(WfpEngineSimTest, APersistentFilterOfOneProcessIsFoundAndRemovedByAnother) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child builds its own engine on the same store; std::_Exit ends it without running
  // destructors or exit handlers, so only the exit code reports success.
  if (child == 0) {
    WfpEngineSim engine(store());
    WfpSessionHandle s;
    bool ok = engine.engine_open(WFP_AUTHN_WINNT, WfpSession{"Harrowmark", "child", false, 0}, s) == 0 &&
              engine.provider_add(s, program_provider(true)) == 0 && engine.sublayer_add(s, program_sublayer(true)) == 0;
    std::uint64_t id = 0;
    ok = ok && engine.filter_add(s, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "child", true), id) == 0;
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto parent = make_sim();
  auto s = open_session(*parent, false);
  auto ids = enumerate_ids(*parent, s, LAYER_ALE_AUTH_CONNECT_V4);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(parent->filter_delete_by_id(s, ids[0]), 0u);
  // A fresh engine finds nothing, so the parent's delete reached the file.
  EXPECT_TRUE(make_sim()->stored_filters().empty());
}

TEST_F(WfpEngineSimTest, ObjectStatuses) {
  auto dyn = open_session(*sim, true);
  auto fixed = open_session(*sim, false);
  const Guid other_key = make_guid("11111111-2222-3333-4444-555555555555");

  // Persistent objects cannot come from a dynamic session.
  EXPECT_EQ(sim->provider_add(dyn, program_provider(true)), wfp_code::dynamic_session_in_progress);
  // The program's sublayer names its provider, which does not exist yet.
  EXPECT_EQ(sim->sublayer_add(fixed, program_sublayer(false)), wfp_code::provider_not_found);
  add_program_objects(*sim, dyn, false);
  EXPECT_EQ(sim->provider_add(fixed, program_provider(false)), wfp_code::already_exists);
  EXPECT_EQ(sim->sublayer_add(fixed, program_sublayer(false)), wfp_code::already_exists);
  // A persistent object under a provider or sublayer that is not.
  EXPECT_EQ(sim->sublayer_add(fixed, WfpSublayer{other_key, "s", "", true, PROVIDER_KEY, 1}),
            wfp_code::lifetime_mismatch);
  std::uint64_t id = 0;
  EXPECT_EQ(sim->filter_add(fixed, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "p", true), id),
            wfp_code::lifetime_mismatch);
  // From the dynamic session a persistent object is refused whatever it depends on.
  EXPECT_EQ(sim->filter_add(dyn, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "p", true), id),
            wfp_code::dynamic_session_in_progress);

  WfpFilter f = program_filter(LAYER_ALE_AUTH_CONNECT_V4, "f");
  f.provider_key = other_key;
  EXPECT_EQ(sim->filter_add(dyn, f, id), wfp_code::provider_not_found);
  f = program_filter(LAYER_ALE_AUTH_CONNECT_V4, "f");
  f.sublayer = other_key;
  EXPECT_EQ(sim->filter_add(dyn, f, id), wfp_code::sublayer_not_found);
  f = program_filter(LAYER_ALE_AUTH_CONNECT_V4, "");
  EXPECT_EQ(sim->filter_add(dyn, f, id), wfp_code::null_display_name);
  f = program_filter(other_key, "f");
  EXPECT_EQ(sim->filter_add(dyn, f, id), wfp_code::layer_not_found);
  f = program_filter(LAYER_ALE_AUTH_CONNECT_V4, "f", false, 1, 0x1003);
  EXPECT_EQ(sim->filter_add(dyn, f, id), wfp_code::invalid_action_type);
  f = program_filter(LAYER_ALE_AUTH_CONNECT_V4, "f");
  // A range whose low end is above its high end.
  f.conditions = {WfpRemoteRangeV4{10, 9}};
  EXPECT_EQ(sim->filter_add(dyn, f, id), wfp_code::invalid_range);
  // A v6 range on a v4 layer.
  f.conditions = {WfpRemoteRangeV6{}};
  EXPECT_EQ(sim->filter_add(dyn, f, id), wfp_code::type_mismatch);
  // An app id with no bytes.
  f.conditions = {WfpAppIdEquals{}};
  EXPECT_EQ(sim->filter_add(dyn, f, id), wfp_code::zero_length_array);

  std::uint64_t used = add_filter(*sim, dyn, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "used"));
  // Deletes must go in order: the filter that uses the sublayer, then the sublayer that names the
  // provider, then the provider; a second delete of each reports not found.
  EXPECT_EQ(sim->sublayer_delete_by_key(fixed, SUBLAYER_KEY), wfp_code::in_use);
  EXPECT_EQ(sim->provider_delete_by_key(fixed, PROVIDER_KEY), wfp_code::in_use);
  EXPECT_EQ(sim->filter_delete_by_id(fixed, used), 0u);
  EXPECT_EQ(sim->filter_delete_by_id(fixed, used), wfp_code::filter_not_found);
  EXPECT_EQ(sim->provider_delete_by_key(fixed, PROVIDER_KEY), wfp_code::in_use);  // the sublayer names it
  EXPECT_EQ(sim->sublayer_delete_by_key(fixed, SUBLAYER_KEY), 0u);
  EXPECT_EQ(sim->sublayer_delete_by_key(fixed, SUBLAYER_KEY), wfp_code::sublayer_not_found);
  EXPECT_EQ(sim->provider_delete_by_key(fixed, PROVIDER_KEY), 0u);
  EXPECT_EQ(sim->provider_delete_by_key(fixed, PROVIDER_KEY), wfp_code::provider_not_found);
}

TEST_F(WfpEngineSimTest, EnumerationIsASnapshotReadInPages) {
  struct Case {
    int filters;
    std::vector<std::size_t> pages;
  };
  // Pages of up to 128: none, one short page, one exactly full page and three pages, each closed
  // by an empty read. The 3 v6 filters must not appear in v4 pages.
  for (const Case& c : {Case{0, {0}}, Case{44, {44, 0}}, Case{128, {128, 0}}, Case{300, {128, 128, 44, 0}}}) {
    auto engine = std::make_shared<WfpEngineSim>(dir.path() / ("paging-" + std::to_string(c.filters)));
    auto s = open_session(*engine, true);
    add_program_objects(*engine, s, false);
    add_program_filters(*engine, s, LAYER_ALE_AUTH_CONNECT_V4, c.filters);
    add_program_filters(*engine, s, LAYER_ALE_AUTH_CONNECT_V6, 3);
    std::vector<std::size_t> pages;
    auto ids = enumerate_ids(*engine, s, LAYER_ALE_AUTH_CONNECT_V4, &pages);
    EXPECT_EQ(pages, c.pages) << c.filters;
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(c.filters));
    // Ids come in ascending order.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  }

  // Changes after the handle was made do not show in it.
  auto s = open_session(*sim, true);
  add_program_objects(*sim, s, false);
  add_program_filters(*sim, s, LAYER_ALE_AUTH_CONNECT_V4, 2);
  WfpEnumHandle handle;
  ASSERT_EQ(sim->filter_create_enum_handle(s, WfpFilterEnumTemplate{PROVIDER_KEY, LAYER_ALE_AUTH_CONNECT_V4}, handle), 0u);
  // Every filter is deleted after the handle exists, yet the snapshot still yields both: one in a
  // page of 1, then the other.
  for (const auto& f : sim->stored_filters()) EXPECT_EQ(sim->filter_delete_by_id(s, f.id), 0u);
  std::vector<WfpFilterEntry> page;
  EXPECT_EQ(sim->filter_enum(s, handle, 1, page), 0u);
  EXPECT_EQ(page.size(), 1u);
  EXPECT_EQ(sim->filter_enum(s, handle, 128, page), 0u);
  EXPECT_EQ(page.size(), 1u);
  EXPECT_EQ(sim->filter_destroy_enum_handle(s, handle), 0u);
  // Once destroyed, the handle is unknown to both calls.
  EXPECT_EQ(sim->filter_enum(s, handle, 128, page), wfp_code::invalid_enumerator);
  EXPECT_EQ(sim->filter_destroy_enum_handle(s, handle), wfp_code::invalid_enumerator);
}

TEST_F(WfpEngineSimTest, EnumerationSelectsByProviderLayerAndAction) {
  auto s = open_session(*sim, true);
  add_program_objects(*sim, s, false);
  WfpFilter foreign = program_filter(LAYER_ALE_AUTH_CONNECT_V4, "foreign");
  foreign.provider_key.reset();
  foreign.sublayer = Guid{};
  add_filter(*sim, s, foreign);
  std::uint64_t block = add_filter(*sim, s, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "block"));
  std::uint64_t permit =
      add_filter(*sim, s, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "permit", false, 1, WFP_ACTION_PERMIT));
  add_filter(*sim, s, program_filter(LAYER_ALE_AUTH_CONNECT_V6, "v6"));
  // A template with the provider selects only the program's filters of that layer, block and
  // permit alike.
  EXPECT_EQ(enumerate_ids(*sim, s, LAYER_ALE_AUTH_CONNECT_V4), (std::vector<std::uint64_t>{block, permit}));

  WfpEnumHandle handle;
  ASSERT_EQ(sim->filter_create_enum_handle(s, WfpFilterEnumTemplate{std::nullopt, LAYER_ALE_AUTH_CONNECT_V4}, handle),
            0u);
  std::vector<WfpFilterEntry> page;
  EXPECT_EQ(sim->filter_enum(s, handle, 128, page), 0u);
  // Without a provider the foreign filter is listed too.
  EXPECT_EQ(page.size(), 3u);
}

TEST_F(WfpEngineSimTest, InjectedFailuresHitTheNthCallAndChangeNothing) {
  auto s = open_session(*sim, true);
  add_program_objects(*sim, s, false);
  // Only the second FilterAdd fails: it stores nothing but is still counted.
  sim->fail_call(WfpCall::FilterAdd, 2, 0x80320027);
  std::uint64_t id = 0;
  EXPECT_EQ(sim->filter_add(s, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "1"), id), 0u);
  EXPECT_EQ(sim->filter_add(s, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "2"), id), 0x80320027u);
  EXPECT_EQ(sim->filter_add(s, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "3"), id), 0u);
  EXPECT_EQ(sim->stored_filters().size(), 2u);
  EXPECT_EQ(sim->call_count(WfpCall::FilterAdd), 3u);

  // With 0 as the last argument the open fails each of the three times below, not only once.
  sim->fail_call(WfpCall::EngineOpen, 1, 5, 0);
  WfpSessionHandle other;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sim->engine_open(WFP_AUTHN_WINNT, WfpSession{"x", "", false, 0}, other), 5u);

  // A failed commit ends the transaction without applying it.
  sim->fail_call(WfpCall::TransactionCommit, 1, 0x80320010);
  ASSERT_EQ(sim->transaction_begin(s), 0u);
  add_filter(*sim, s, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "lost"));
  // The failed commit ends the transaction, so a new begin succeeds and the lost filter is not
  // stored.
  EXPECT_EQ(sim->transaction_commit(s), 0x80320010u);
  EXPECT_EQ(sim->stored_filters().size(), 2u);
  EXPECT_EQ(sim->transaction_begin(s), 0u);
  EXPECT_EQ(sim->transaction_commit(s), 0u);
}

TEST_F(WfpEngineSimTest, AppIdsComeFromExistingFilesAndIgnoreLetterCase) {
  std::string exe = make_exe("Tool.EXE");
  std::vector<std::uint8_t> id;
  ASSERT_EQ(sim->app_id_from_file_name(exe, id), 0u);
  ASSERT_GE(id.size(), 2u);
  EXPECT_EQ(id[id.size() - 1], 0);
  EXPECT_EQ(id[id.size() - 2], 0);
  std::string lowered;
  // The id is UTF-16LE of an all-ASCII path: the loop takes the low byte of each unit up to the
  // two-byte terminator, and each high byte must be zero.
  for (std::size_t i = 0; i + 2 < id.size(); i += 2) {
    EXPECT_EQ(id[i + 1], 0);
    lowered += static_cast<char>(id[i]);
  }
  // The lower-cased path ends in the file's name, so letter case is folded.
  EXPECT_TRUE(lowered.ends_with("/tool.exe")) << lowered;

  std::vector<std::uint8_t> again;
  // A path through "." names the same file and yields the same id.
  ASSERT_EQ(sim->app_id_from_file_name((dir.path() / "." / "Tool.EXE").string(), again), 0u);
  EXPECT_EQ(again, id);

  // A missing file and a missing directory give different statuses; an empty name counts as a
  // missing file.
  EXPECT_EQ(sim->app_id_from_file_name((dir.path() / "missing.exe").string(), again), wfp_code::file_not_found);
  EXPECT_EQ(sim->app_id_from_file_name((dir.path() / "no" / "missing.exe").string(), again), wfp_code::path_not_found);
  EXPECT_EQ(sim->app_id_from_file_name("", again), wfp_code::file_not_found);
}

TEST_F(WfpEngineSimTest, ClassifyLetsTheHeaviestMatchingFilterOfASublayerDecide) {
  auto s = open_session(*sim, true);
  add_program_objects(*sim, s, false);
  std::vector<std::uint8_t> app;
  ASSERT_EQ(sim->app_id_from_file_name(make_exe("app"), app), 0u);

  WfpFilter country = program_filter(LAYER_ALE_AUTH_CONNECT_V4, "country", false, 0x1000);
  country.conditions = {WfpRemoteRangeV4{0xCB007100, 0xCB0071FF}};  // 203.0.113.0/24
  WfpFilter except = program_filter(LAYER_ALE_AUTH_CONNECT_V4, "except", false, 0x3900, WFP_ACTION_PERMIT);
  except.conditions = {WfpRemoteRangeV4{0xCB007100, 0xCB00717F}, WfpAppIdEquals{app}};
  WfpFilter all_v6 = program_filter(LAYER_ALE_AUTH_CONNECT_V6, "all v6", false, 0x800);
  std::uint64_t country_id = add_filter(*sim, s, country);
  std::uint64_t except_id = add_filter(*sim, s, except);
  std::uint64_t v6_id = add_filter(*sim, s, all_v6);

  auto v4 = [](const char* text) { return *parse_ip(text); };
  using R = WfpEngineSim::ClassifyRequest;
  // Without the app only the block matches, so it decides.
  auto result = sim->classify(R{LAYER_ALE_AUTH_CONNECT_V4, v4("203.0.113.7"), {}});
  EXPECT_EQ(result.action, WFP_ACTION_BLOCK);
  EXPECT_EQ(result.filter_id, country_id);
  // With the app both match and the heavier permit wins.
  result = sim->classify(R{LAYER_ALE_AUTH_CONNECT_V4, v4("203.0.113.7"), app});
  EXPECT_EQ(result.action, WFP_ACTION_PERMIT);
  EXPECT_EQ(result.filter_id, except_id);
  // .200 is outside the permit's range, so the block decides even for the app.
  result = sim->classify(R{LAYER_ALE_AUTH_CONNECT_V4, v4("203.0.113.200"), app});
  EXPECT_EQ(result.filter_id, country_id);
  // An address no filter covers gives action 0.
  result = sim->classify(R{LAYER_ALE_AUTH_CONNECT_V4, v4("198.51.100.1"), app});
  EXPECT_EQ(result.action, 0u);
  result = sim->classify(R{LAYER_ALE_AUTH_CONNECT_V6, *parse_ip("2001:db8::1"), {}});
  EXPECT_EQ(result.filter_id, v6_id);

  // A block in another sublayer wins over the program's permit.
  const Guid other_sublayer = make_guid("99999999-0000-0000-0000-000000000001");
  // The other sublayer gets weight 1 and its block filter weight 1 too.
  ASSERT_EQ(sim->sublayer_add(s, WfpSublayer{other_sublayer, "other", "", false, std::nullopt, 1}), 0u);
  WfpFilter foreign = program_filter(LAYER_ALE_AUTH_CONNECT_V4, "foreign", false, 1);
  foreign.sublayer = other_sublayer;
  foreign.provider_key.reset();
  std::uint64_t foreign_id = add_filter(*sim, s, foreign);
  // Each sublayer decides on its own and a block from any of them overrides the program's permit,
  // whatever the weights.
  result = sim->classify(R{LAYER_ALE_AUTH_CONNECT_V4, v4("203.0.113.7"), app});
  EXPECT_EQ(result.action, WFP_ACTION_BLOCK);
  EXPECT_EQ(result.filter_id, foreign_id);
}

// Callbacks may arrive on another thread, so the ids are pushed under the mutex.
struct Recorded {
  std::mutex mutex;
  std::vector<std::uint64_t> filter_ids;
};

void record_event(void* context, const WfpNetEvent* event) {
  auto* recorded = static_cast<Recorded*>(context);
  std::lock_guard lock(recorded->mutex);
  // An event without a classify-drop record is recorded as 0.
  recorded->filter_ids.push_back(event->classify_drop ? event->classify_drop->filter_id : 0);
}

TEST_F(WfpEngineSimTest, SubscribersReceiveClassifyDropsWhileEventsAreCollected) {
  auto s = open_session(*sim, true);
  add_program_objects(*sim, s, false);
  std::uint64_t id = add_filter(*sim, s, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "all"));
  Recorded recorded;
  WfpSubscriptionHandle subscription;
  ASSERT_EQ(sim->net_event_subscribe(s, record_event, &recorded, subscription), 0u);

  WfpEngineSim::ClassifyRequest request{LAYER_ALE_AUTH_CONNECT_V4, *parse_ip("192.0.2.1"), {}};
  request.report_drop = true;
  sim->classify(request);
  EXPECT_TRUE(recorded.filter_ids.empty());  // collection is off
  // Only once collection is on does the drop reach the subscriber.
  ASSERT_EQ(sim->set_collect_net_events(s, 1), 0u);
  sim->classify(request);
  EXPECT_EQ(recorded.filter_ids, std::vector<std::uint64_t>{id});

  ASSERT_EQ(sim->net_event_unsubscribe(s, subscription), 0u);
  // After unsubscribing no more events arrive, and a second unsubscribe finds no such handle.
  sim->classify(request);
  EXPECT_EQ(recorded.filter_ids.size(), 1u);
  EXPECT_EQ(sim->net_event_unsubscribe(s, subscription), wfp_code::invalid_handle);
}

// entered tells the test a callback is running; release holds it there until the test lets it go;
// finished records that it ran to the end.
struct Blocking {
  std::latch entered{1};
  std::latch release{1};
  std::atomic<bool> finished{false};
};

void blocking_event(void* context, const WfpNetEvent*) {
  auto* b = static_cast<Blocking*>(context);
  b->entered.count_down();
  b->release.wait();
  b->finished = true;
}

TEST_F(WfpEngineSimTest, UnsubscribeReturnsOnlyAfterCallbacksInFlight) {
  auto s = open_session(*sim, true);
  Blocking blocking;
  WfpSubscriptionHandle subscription;
  ASSERT_EQ(sim->net_event_subscribe(s, blocking_event, &blocking, subscription), 0u);
  // inject_net_event runs on its own thread because the callback blocks inside it until release.
  std::thread engine_thread([&] { sim->inject_net_event(WfpNetEvent{}); });
  blocking.entered.wait();

  std::atomic<bool> finished_at_return{false};
  std::thread unsubscriber([&] {
    EXPECT_EQ(sim->net_event_unsubscribe(s, subscription), 0u);
    // finished is sampled as soon as unsubscribe returns; true shows unsubscribe waited for the
    // running callback.
    finished_at_return = blocking.finished.load();
  });
  // Give a wrong unsubscribe the chance to return early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  blocking.release.count_down();
  unsubscriber.join();
  engine_thread.join();
  EXPECT_TRUE(finished_at_return);
}

TEST_F(WfpEngineSimTest, ADamagedStateFileIsKeptAndSessionsCannotOpen) {
  std::filesystem::create_directories(store().parent_path());
  // The header is followed by a filter line whose id is not a number.
  ASSERT_TRUE(write_file_atomic(store(), "harrowmark-wfp-store 1\nfilter\tnot a number\n"));
  auto damaged = make_sim();
  WfpSessionHandle s;
  EXPECT_EQ(damaged->engine_open(WFP_AUTHN_WINNT, WfpSession{"x", "", false, 0}, s), wfp_code::file_corrupt);
  // The damaged file is kept as it was, not replaced.
  EXPECT_EQ(*read_file(store()), "harrowmark-wfp-store 1\nfilter\tnot a number\n");

  // Once the file is gone the engine starts empty.
  std::filesystem::remove(store());
  // The same engine reads the store again on open, so once the file is removed it opens empty.
  EXPECT_EQ(damaged->engine_open(WFP_AUTHN_WINNT, WfpSession{"x", "", false, 0}, s), 0u);
}

TEST_F(WfpEngineSimTest, AStoreThatCannotBeWrittenFailsTheCommitAndKeepsNothing) {
  // The directory under /proc cannot be created, so no write of the store can succeed.
  auto unwritable = std::make_shared<WfpEngineSim>(std::filesystem::path("/proc/hm-no-such-dir/wfp-store"));
  auto s = open_session(*unwritable, false);
  ASSERT_EQ(unwritable->transaction_begin(s), 0u);
  EXPECT_EQ(unwritable->provider_add(s, program_provider(true)), 0u);
  EXPECT_EQ(unwritable->transaction_commit(s), wfp_code::write_fault);
  // The failed commit leaves no provider behind.
  EXPECT_TRUE(unwritable->stored_providers().empty());
  // An add outside a transaction writes at once and fails the same way.
  EXPECT_EQ(unwritable->provider_add(s, program_provider(true)), wfp_code::write_fault);
  EXPECT_TRUE(unwritable->stored_providers().empty());
}

// A session of `account` in `scope`.
WfpSessionHandle open_as(WfpEngineSim& sim, std::uint32_t account, std::uint64_t scope, bool dynamic) {
  // Opens a session for an account in a scope and checks it succeeded.
  WfpSessionHandle session;
  const WfpSession spec{"Harrowmark", "s", dynamic, 0};
  EXPECT_EQ(sim.engine_open_in_scope(scope, account, WFP_AUTHN_WINNT, spec, session), 0u);
  return session;
}

// Adds filters one after another until one is refused: how many went in, and that status.
std::pair<int, std::uint32_t> add_until_refused(WfpEngineApi& api, WfpSessionHandle session, bool persistent,
                                                std::string name = "f", int at_most = 100) {
  // Each filter gets its own range i*4 to i*4+1, so no two added filters are the same; the result
  // is the number added and the status that refused the next, or at_most and ok.
  for (int i = 0; i < at_most; ++i) {
    std::uint64_t id = 0;
    WfpFilter f = program_filter(LAYER_ALE_AUTH_CONNECT_V4, name, persistent);
    f.conditions = {WfpRemoteRangeV4{static_cast<std::uint32_t>(i) * 4, static_cast<std::uint32_t>(i) * 4 + 1}};
    if (std::uint32_t status = api.filter_add(session, f, id)) return {i, status};
  }
  return {at_most, wfp_code::ok};
}

// What the engine holds has bounds, in all and per account: one account cannot take everything,
// the accounts together leave root what is kept for it, and what an account's filters hold goes
// with them, whoever deletes them and however their session ends.
TEST_F(WfpEngineSimTest, FiltersAreBoundedInAllAndPerAccountAndRootKeepsRoom) {
  // Trace: a, account 1000, is refused after 4 by its share. b, account 1001, adds 3 and is
  // refused at 7 = 10 − 3 kept for root, a bound shared by all accounts. root takes the last 3 and
  // is refused at 10.
  WfpEngineSim::Quotas quotas;
  quotas.filters = {10, 4, 3};  // in all, per account, kept for root
  sim->set_quotas(quotas);
  const WfpSessionHandle a = open_as(*sim, 1000, 1, false), b = open_as(*sim, 1001, 2, true),
                         root = open_as(*sim, 0, 3, false);
  add_program_objects(*sim, a, true);
  using Bound = WfpEngineSim::Bound;
  const struct {
    const char* what;
    WfpSessionHandle session;
    bool persistent;
    int added;
    bool share;
    std::size_t limit;
  } cases[] = {
      {"an account's share", a, true, 4, true, 4},
      {"what the accounts may hold together", b, false, 3, false, 7},
      {"root, in what is kept for it", root, true, 3, false, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(add_until_refused(*sim, c.session, c.persistent), std::pair(c.added, wfp_code::not_enough_quota));
    const auto refusal = sim->last_refusal(c.session);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->bound, Bound::Filters);
    EXPECT_EQ(refusal->share, c.share);
    EXPECT_EQ(refusal->limit, c.limit);
  }
  // The engine holds 10 filters, 4 of them a's.
  EXPECT_EQ(sim->usage().filters, 10u);
  EXPECT_EQ(sim->usage_of(1000).filters, 4u);

  // A replace of root's filters by the same ones, at the bound, takes them back.
  const auto held = sim->stored_filters();
  ASSERT_EQ(sim->transaction_begin(root), 0u);
  // Deleting root's three and adding the same three again (same name and ranges) succeeds at the
  // bound because they are taken back, not added anew.
  for (std::size_t i = held.size() - 3; i < held.size(); ++i) EXPECT_EQ(sim->filter_delete_by_id(root, held[i].id), 0u);
  EXPECT_EQ(add_until_refused(*sim, root, true, "f", 3), std::pair(3, wfp_code::ok));
  EXPECT_EQ(sim->transaction_commit(root), 0u);
  EXPECT_EQ(sim->stored_filters().size(), 10u);

  // Another account deletes one of a's filters: a has room for one again.
  EXPECT_EQ(sim->filter_delete_by_id(b, sim->stored_filters().front().id), 0u);
  EXPECT_EQ(sim->usage_of(1000).filters, 3u);
  EXPECT_EQ(add_until_refused(*sim, a, true, "again").first, 1);
  // b's dynamic filters go with its session, and what they held with them.
  EXPECT_EQ(sim->engine_close(b), 0u);
  EXPECT_EQ(sim->usage_of(1001).filters, 0u);
  // Closing b freed its three, so a new session of that account adds three again.
  EXPECT_EQ(add_until_refused(*sim, open_as(*sim, 1001, 2, true), false).first, 3);
}

// What filters do not share (names, descriptions, conditions) is bounded by its bytes: filters of
// one rule cost their shape once; each of many distinct ones counts, until they go.
TEST_F(WfpEngineSimTest, TheBytesOfWhatFiltersDoNotShareAreBounded) {
  WfpEngineSim::Quotas quotas;
  // Only per-account bytes are bounded, at 16 KiB; nothing is kept for root.
  quotas.filter_bytes = {SIZE_MAX, 16 << 10, 0};
  sim->set_quotas(quotas);
  const WfpSessionHandle a = open_as(*sim, 1000, 1, true);
  add_program_objects(*sim, a, false);
  // A thousand filters of one shape cost their bytes once, so none is refused.
  EXPECT_EQ(add_until_refused(*sim, a, false, "one rule", 1000), std::pair(1000, wfp_code::ok));
  std::vector<std::uint64_t> distinct;
  std::uint32_t status = wfp_code::ok;
  for (int i = 0; i < 100 && status == wfp_code::ok; ++i) {
    std::uint64_t id = 0;
    // A name and a description of 2,000 bytes each: some 4 KiB.
    const std::string name = std::string(2000, 'a') + std::to_string(i);
    status = sim->filter_add(a, program_filter(LAYER_ALE_AUTH_CONNECT_V4, name), id);
    if (status == wfp_code::ok) distinct.push_back(id);
  }
  EXPECT_EQ(status, wfp_code::not_enough_quota);
  // Each distinct filter costs about 4 KiB, so three fit in the 16 KiB share before the fourth is
  // refused.
  EXPECT_EQ(distinct.size(), 3u);
  EXPECT_EQ(sim->last_refusal(a)->bound, WfpEngineSim::Bound::FilterBytes);
  EXPECT_LE(sim->usage_of(1000).shape_bytes, std::size_t{16} << 10);
  // Deleting them frees their bytes, so a large new filter fits again.
  for (std::uint64_t id : distinct) EXPECT_EQ(sim->filter_delete_by_id(a, id), 0u);
  std::uint64_t id = 0;
  EXPECT_EQ(sim->filter_add(a, program_filter(LAYER_ALE_AUTH_CONNECT_V4, std::string(2000, 'z')), id), 0u);
}

// An enumeration costs what it shows, not the whole engine: another client's dynamic filters,
// which it does not see, cost it nothing; its account's share of shown filters is freed when it
// ends.
TEST_F(WfpEngineSimTest, AnEnumerationCostsWhatItShows) {
  WfpEngineSim::Quotas quotas;
  // An account may hold at most 5 filters shown by open enumerations.
  quotas.enumerated = {SIZE_MAX, 5, 0};
  sim->set_quotas(quotas);
  const WfpSessionHandle other = open_as(*sim, 1001, 2, true), mine = open_as(*sim, 1000, 1, true);
  add_program_objects(*sim, other, false);
  add_program_filters(*sim, other, LAYER_ALE_AUTH_CONNECT_V4, 500);
  add_program_filters(*sim, mine, LAYER_ALE_AUTH_CONNECT_V4, 3);
  const WfpFilterEnumTemplate tmpl{PROVIDER_KEY, LAYER_ALE_AUTH_CONNECT_V4};
  WfpEnumHandle first, second;
  // mine sees only its 3 dynamic filters, not the other client's 500, so the first handle costs 3.
  ASSERT_EQ(sim->filter_create_enum_handle(mine, tmpl, first), 0u);
  // A second handle would make 6 of the 5 allowed.
  EXPECT_EQ(sim->filter_create_enum_handle(mine, tmpl, second), wfp_code::not_enough_quota);
  EXPECT_EQ(sim->last_refusal(mine)->bound, WfpEngineSim::Bound::Enumerated);
  ASSERT_EQ(sim->filter_destroy_enum_handle(mine, first), 0u);
  // Destroying the first handle frees its 3, so the second now fits.
  ASSERT_EQ(sim->filter_create_enum_handle(mine, tmpl, second), 0u);
  EXPECT_EQ(sim->stored_filters().size(), 503u);
}

// An open snapshot keeps the filters deleted after it was made, but not without end: once the
// deleted outnumber the others (by a few dozen) they are dropped, and it no longer shows them.
TEST_F(WfpEngineSimTest, AnOpenSnapshotKeepsDeletedFiltersOnlyUpToABound) {
  auto s = open_session(*sim, true);
  add_program_objects(*sim, s, false);
  add_program_filters(*sim, s, LAYER_ALE_AUTH_CONNECT_V4, 200);
  const auto ids = enumerate_ids(*sim, s, LAYER_ALE_AUTH_CONNECT_V4);
  auto read_all = [&](WfpEnumHandle handle) {
    std::size_t n = 0;
    std::vector<WfpFilterEntry> page;
    do {
      EXPECT_EQ(sim->filter_enum(s, handle, 64, page), 0u);
      n += page.size();
    } while (!page.empty());
    return n;
  };
  const WfpFilterEnumTemplate tmpl{PROVIDER_KEY, LAYER_ALE_AUTH_CONNECT_V4};
  WfpEnumHandle kept, bounded;
  // Made while all 200 exist; the 100 deleted afterwards do not outnumber the 100 left, so all 200
  // are still read.
  ASSERT_EQ(sim->filter_create_enum_handle(s, tmpl, kept), 0u);
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(sim->filter_delete_by_id(s, ids[i]), 0u);
  EXPECT_EQ(read_all(kept), 200u);
  // Made when 100 remain; deleting all of them leaves the deleted far ahead of the none left, so
  // the snapshot drops them.
  ASSERT_EQ(sim->filter_create_enum_handle(s, tmpl, bounded), 0u);
  for (std::size_t i = 100; i < 200; ++i) ASSERT_EQ(sim->filter_delete_by_id(s, ids[i]), 0u);
  EXPECT_LT(read_all(bounded), 64u);
}

// The state file never grows past what is read of it: a commit that would make it so is refused
// before anything is written, whether it would append to the journal or write the whole store, and
// what was written is read back by the next engine.
TEST_F(WfpEngineSimTest, TheStateFileStaysWithinWhatIsReadOfIt) {
  constexpr std::size_t MAX = 8 << 10;
  // The engine reads at most MAX bytes of its store, and writes no more than that.
  auto bounded = std::make_shared<WfpEngineSim>(store(), MAX);
  auto s = open_session(*bounded, false);
  add_program_objects(*bounded, s, true);
  std::string before;
  std::uint32_t status = wfp_code::ok;
  int committed = 0;
  // Each round commits three new persistent filters until a commit is refused; the file's content
  // from before the round is kept to compare.
  for (; committed < 1000; ++committed) {
    before = *read_file(store());
    ASSERT_EQ(bounded->transaction_begin(s), 0u);
    const auto added = add_until_refused(*bounded, s, true, "f" + std::to_string(committed), 3);
    ASSERT_EQ(added.second, wfp_code::ok);
    status = bounded->transaction_commit(s);
    if (status != wfp_code::ok) break;
    // Every commit that succeeds leaves the file within MAX.
    ASSERT_LE(std::filesystem::file_size(store()), MAX);
  }
  EXPECT_EQ(status, wfp_code::not_enough_quota);
  EXPECT_GT(committed, 5);
  EXPECT_EQ(bounded->last_refusal(s)->bound, WfpEngineSim::Bound::StateFile);
  // The refused commit wrote nothing: the file is as before its round, and the engine holds only
  // the committed filters.
  EXPECT_EQ(*read_file(store()), before);
  EXPECT_EQ(bounded->stored_filters().size(), std::size_t(committed) * 3);
  auto next = std::make_shared<WfpEngineSim>(store(), MAX);
  // A new engine reads the file whole and finds it undamaged.
  EXPECT_FALSE(next->store_damaged());
  EXPECT_EQ(next->stored_filters().size(), std::size_t(committed) * 3);
  // Outside a transaction alike.
  std::uint64_t id = 0;
  // A filter whose name alone is MAX bytes is refused by an add outside a transaction too, again
  // without writing.
  EXPECT_EQ(bounded->filter_add(s, program_filter(LAYER_ALE_AUTH_CONNECT_V4, std::string(MAX, 'x'), true), id),
            wfp_code::not_enough_quota);
  EXPECT_EQ(*read_file(store()), before);
}

TEST(WfpEngineSimLocation, StateFileFollowsXdgStateHome) {
  // The old value is kept so the variable can be put back or removed after the check.
  const char* old = std::getenv("XDG_STATE_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_STATE_HOME", "/tmp/hm-state", 1);
  // The file lies in a harrowmark directory under XDG_STATE_HOME.
  EXPECT_EQ(WfpEngineSim::default_state_file(), "/tmp/hm-state/harrowmark/wfp-store");
  if (old) ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace hm
