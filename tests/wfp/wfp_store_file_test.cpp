// The stand-in engine's store file as a journal: what a kill at any byte leaves reads as a
// committed state, withdrawn changes count for nothing, and a store of the first format loads.
#include "platform/wfp_store_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "platform/files.hpp"
#include "platform/wfp_engine_sim.hpp"
#include "wfp_fixture.hpp"

namespace hm {
namespace {

using testing::add_filter;
using testing::add_program_objects;
using testing::open_session;
using testing::program_filter;

class StoreFile : public testing::WfpFixture {
 protected:
  std::vector<std::uint64_t> ids_in(std::string_view text) {
    FilterShapes shapes;
    auto parsed = parse_store(text, shapes);
    EXPECT_TRUE(parsed);
    std::vector<std::uint64_t> ids;
    if (parsed)
      for (const auto& [id, f] : parsed->objects.filters) ids.push_back(id);
    return ids;
  }
  std::string text() { return *read_file(store()); }
};

// Each commit appends a block; the file cut at any byte of the last block reads as the state
// before it or, whole, after it, and the next block appended behind a cut one reads too.
TEST_F(StoreFile, AFileCutAnywhereReadsAsACommittedState) {
  auto s = open_session(*sim, false);
  add_program_objects(*sim, s, true);
  const std::uint64_t a = add_filter(*sim, s, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "a", true));
  const std::string before = text();
  const std::uint64_t b = add_filter(*sim, s, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "b", true));
  const std::string after = text();
  ASSERT_TRUE(after.starts_with(before));
  ASSERT_GT(after.size(), before.size() + 20);
  for (std::size_t cut = before.size(); cut <= after.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string_view kept = std::string_view(after).substr(0, cut);
    EXPECT_EQ(ids_in(kept), cut == after.size() ? (std::vector<std::uint64_t>{a, b}) : std::vector<std::uint64_t>{a});
  }

  // A kill left half a block; the next engine appends behind it.
  ASSERT_TRUE(write_file_atomic(store(), after.substr(0, after.size() - 7)));
  auto next = make_sim();
  auto t = open_session(*next, false);
  EXPECT_EQ(next->stored_filters().size(), 1u);
  ASSERT_EQ(next->filter_delete_by_id(t, a), 0u);
  const std::uint64_t c = add_filter(*next, t, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "c", true));
  EXPECT_EQ(ids_in(text()), std::vector<std::uint64_t>{c});
  std::vector<std::uint64_t> reread;
  for (const auto& f : make_sim()->stored_filters()) reread.push_back(f.id);
  EXPECT_EQ(reread, std::vector<std::uint64_t>{c});
}

// Replaces that keep some filters, drop some and add some, in changing orders: after each, the
// next engine on the file holds exactly what this one holds, ids included.
TEST_F(StoreFile, TheFileReadsBackAsTheEngineHoldsItAfterPartialReplaces) {
  auto s = open_session(*sim, false);
  add_program_objects(*sim, s, true);
  std::mt19937 random(37);
  auto ranged = [](std::uint32_t low) {
    WfpFilter f = program_filter(LAYER_ALE_AUTH_CONNECT_V4, low % 3 ? "country A v4" : "country B v4", true);
    f.conditions = {WfpRemoteRangeV4{low << 8, low << 8 | 0xFF}};
    return f;
  };
  auto held = [](WfpEngineSim& engine) {
    std::vector<std::pair<std::uint64_t, WfpFilter>> out;
    for (auto& f : engine.stored_filters()) out.emplace_back(f.id, f.filter);
    return out;
  };
  std::vector<std::uint32_t> lows(200);
  std::iota(lows.begin(), lows.end(), 1);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // Some go, some come, and now and then the order of adding changes.
    std::shuffle(lows.begin(), lows.end(), random);
    lows.resize(180);
    for (int i = 0; i < 20; ++i) lows.push_back(1000 + round * 20 + i);
    if (round % 3 != 0) std::sort(lows.begin(), lows.end());
    const auto before = held(*sim);
    ASSERT_EQ(sim->transaction_begin(s), 0u);
    for (const auto& f : before) ASSERT_EQ(sim->filter_delete_by_id(s, f.first), 0u);
    for (std::uint32_t low : lows) add_filter(*sim, s, ranged(low));
    ASSERT_EQ(sim->transaction_commit(s), 0u);
    EXPECT_EQ(held(*make_sim()), held(*sim));
  }
  EXPECT_NE(text().find("\nblock\t"), std::string::npos) << "written as changes";
}

// A change the commit gate refuses is written first, then withdrawn: the file reads as before.
TEST_F(StoreFile, ARefusedChangeIsWithdrawn) {
  auto s = open_session(*sim, false);
  add_program_objects(*sim, s, true);
  const std::uint64_t a = add_filter(*sim, s, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "a", true));
  bool in_file_at_gate = false;
  sim->set_commit_gate([&](std::span<const WfpEngineSim::CommittedFilter> filters) {
    in_file_at_gate = ids_in(text()).size() == filters.size();
    return wfp_code::write_fault;
  });
  ASSERT_EQ(sim->transaction_begin(s), 0u);
  ASSERT_EQ(sim->filter_delete_by_id(s, a), 0u);
  std::uint64_t id = 0;
  ASSERT_EQ(sim->filter_add(s, program_filter(LAYER_ALE_AUTH_CONNECT_V4, "b", true), id), 0u);
  EXPECT_EQ(sim->transaction_commit(s), wfp_code::write_fault);
  EXPECT_TRUE(in_file_at_gate);
  EXPECT_NE(text().find("\nwithdraw\t"), std::string::npos);
  EXPECT_EQ(ids_in(text()), std::vector<std::uint64_t>{a});
  sim->set_commit_gate(nullptr);
  ASSERT_EQ(make_sim()->stored_filters().size(), 1u);
}

TEST(StoreFileText, ReadsTheFirstFormatAndRefusesWhatTheEngineWouldRefuse) {
  FilterShapes shapes;
  const auto parse_store = [&](std::string_view text) { return hm::parse_store(text, shapes); };
  const std::string provider = "provider\t{6a1b2d57-7f1a-4f1a-b4ec-f9b2d6c54a01}\tHarrowmark\tCountry-level outbound block\n";
  const std::string filter_start = "filter\t7\t{c38d57d1-05a7-4c33-904f-7fbceee60e82}\t"
                                   "{7c2d4e68-8f2b-4a2b-c5fd-0ac3e7d65b02}\t{6a1b2d57-7f1a-4f1a-b4ec-f9b2d6c54a01}\t"
                                   "4096\t4097\tcountry US v4\tcountry US v4\t";
  const std::string first_format = std::string(STORE_MAGIC) + "\nnext-filter-id\t9\n" + provider + filter_start +
                                   "v4:167772160-184549375\n";
  auto parsed = parse_store(first_format);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->objects.next_filter_id, 9u);
  ASSERT_EQ(parsed->objects.filters.size(), 1u);
  EXPECT_EQ(parsed->objects.filters.at(7).expand().conditions,
            (std::vector<WfpCondition>{WfpRemoteRangeV4{167772160, 184549375}}));
  EXPECT_EQ(parsed->journal_bytes, 0u);

  struct Case {
    const char* what;
    std::string text;
  };
  const Case damaged[] = {
      {"bounds swapped", std::string(STORE_MAGIC) + "\n" + filter_start + "v4:184549375-167772160\n"},
      {"an IPv6 range on the IPv4 layer", std::string(STORE_MAGIC) + "\n" + filter_start + "v6:" +
                                              std::string(32, '0') + "-" + std::string(32, 'f') + "\n"},
      {"an unknown action", std::string(STORE_MAGIC) + "\n" + provider +
                                "filter\t7\t{c38d57d1-05a7-4c33-904f-7fbceee60e82}\t"
                                "{7c2d4e68-8f2b-4a2b-c5fd-0ac3e7d65b02}\t-\t1\t9\tn\td\n"},
      {"a last line without its line feed", std::string(STORE_MAGIC) + "\n" + provider.substr(0, 20)},
      {"no magic", provider},
      {"a deletion in the snapshot", std::string(STORE_MAGIC) + "\ndel\t1\t1\n"},
      {"a whole block that is not ours", first_format + journal_block(1, "launch\tmissiles\n")},
  };
  for (const Case& c : damaged) EXPECT_FALSE(parse_store(c.text)) << c.what;

  // Blocks apply in order; a withdrawn one and garbage between entries count for nothing.
  const std::string journal = first_format + journal_block(5, "del\t7\t1\n") + journal_withdrawal(5) +
                              "\ngarbage\tlines\n" + journal_block(6, "next-filter-id\t12\n");
  auto with_journal = parse_store(journal);
  ASSERT_TRUE(with_journal);
  EXPECT_EQ(with_journal->objects.filters.size(), 1u);
  EXPECT_EQ(with_journal->objects.next_filter_id, 12u);
  EXPECT_EQ(with_journal->snapshot_bytes, first_format.size());
  // A whole block changed since it was written is damage; one cut short is passed over.
  std::string changed = journal;
  changed[changed.size() - 3] = '3';  // "12" becomes "13"
  EXPECT_FALSE(parse_store(changed));
  EXPECT_EQ(parse_store(journal.substr(0, journal.size() - 2))->objects.next_filter_id, 9u);
}

}  // namespace
}  // namespace hm
