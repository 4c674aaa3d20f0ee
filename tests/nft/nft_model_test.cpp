// The mapping from engine filters to nftables tables, chains, sets and rules, checked without a
// kernel: the batch's messages, and first-match answers of the mapped rules compared with the
// stand-in engine's classify answers for the same filters.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "service/nft/nft_model.hpp"
#include "service/nft/nft_netlink.hpp"
#include "service/nft/wfp_engine_nft.hpp"
#include "platform/wfp_engine_sim.hpp"

namespace hm {
namespace {

// Identity of the sublayer that every helper below puts its filters in by default; fresh_engine
// adds it with OTHER as the second sublayer.
constexpr Guid OURS = make_guid("7c2d4e68-8f2b-4a2b-c5fd-0ac3e7d65b02");
constexpr Guid OTHER = make_guid("11111111-2222-3333-4444-555555555555");
// Four-byte app ids that test_mark maps to marks; an app id that equals neither gets mark 0.
const std::vector<std::uint8_t> APP_A = {'a', 0, 0, 0};
const std::vector<std::uint8_t> APP_B = {'b', 0, 0, 0};

// Mark function given to build_nft_ruleset, and used again by the tests to mark the connection.
// Each comparison checks the whole byte sequence, so a prefix or a longer id gives 0, and a group
// with mark 0 applies to every connection.
std::uint32_t test_mark(std::span<const std::uint8_t> app_id) {
  if (std::equal(app_id.begin(), app_id.end(), APP_A.begin(), APP_A.end())) return APP_MARK_BASE | 1;
  if (std::equal(app_id.begin(), app_id.end(), APP_B.begin(), APP_B.end())) return APP_MARK_BASE | 2;
  return 0;
}

// Builds an outbound IPv4 filter with one remote range, low to high as 32-bit values. The app-id
// condition, when given, is appended after the range, so the filter matches only that app within
// the range.
WfpFilter v4(std::uint64_t weight, std::uint32_t action, std::uint32_t low, std::uint32_t high,
             std::optional<std::vector<std::uint8_t>> app = std::nullopt, Guid sublayer = OURS) {
  WfpFilter f{LAYER_ALE_AUTH_CONNECT_V4, sublayer, std::nullopt, "f", "f", weight, false, action,
              {WfpRemoteRangeV4{low, high}}};
  if (app) f.conditions.push_back(WfpAppIdEquals{*app});
  return f;
}

// Same as v4 but with no address condition, so it matches every IPv4 remote. With an app id it
// narrows to that app, which is how "block this app everywhere" and "allow this app everywhere"
// are expressed.
WfpFilter any_v4(std::uint64_t weight, std::uint32_t action, std::optional<std::vector<std::uint8_t>> app) {
  WfpFilter f{LAYER_ALE_AUTH_CONNECT_V4, OURS, std::nullopt, "f", "f", weight, false, action, {}};
  if (app) f.conditions.push_back(WfpAppIdEquals{*app});
  return f;
}

// IPv6 filter whose range is set only through the first byte. For example, v6(w, a, 0x2a, 0x2a)
// gives a high bound of 2aff:ffff:…:ffff, which covers 2a00::1 but not 2b00::1.
WfpFilter v6(std::uint64_t weight, std::uint32_t action, std::uint8_t first_byte_low, std::uint8_t first_byte_high) {
  WfpRemoteRangeV6 r;
  r.low[0] = first_byte_low;
  r.high[0] = first_byte_high;
  // fill overwrites high[0] as well, so the next line has to set it again.
  r.high.fill(0xFF);
  r.high[0] = first_byte_high;
  return WfpFilter{LAYER_ALE_AUTH_CONNECT_V6, OURS, std::nullopt, "f", "f", weight, false, action, {r}};
}

// What nftables does with a new connection: in each base chain the first matching rule
// decides; an accept ends only its own chain, a reject anywhere refuses the connection.
std::uint64_t kernel_blocks(const NftRuleset& rules, const IpAddr& remote, std::uint32_t mark) {
  // Persistent chains are checked before session chains, and each chain is searched on its own. A
  // block returns at once with the owning filter's id. A permit only breaks out of the current
  // chain, so a later chain can still block. The result is 0 when nothing blocks.
  for (const NftTable* table : {&rules.persistent, &rules.session}) {
    for (const NftChain& chain : table->chains) {
      for (const NftGroup& g : chain.groups) {
        // A v6 group only meets a v6 remote, and a v4 group only meets a v4 remote.
        if (g.v6 != !remote.is_v4()) continue;
        // A group with mark 0 applies to every connection. A marked group applies only when the
        // connection carries exactly that mark.
        if (g.mark != 0 && g.mark != mark) continue;
        // An IPv4 remote uses just the first four bytes of its storage, which matches the width of
        // the v4 intervals.
        std::span<const std::uint8_t> address(remote.bytes.data(),
                                              remote.is_v4() ? 4 : 16);
        // owner_of gives the id of the filter whose interval holds the address, or 0 when none
        // does. Returning this id, rather than a plain yes or no, lets the tests check which
        // filter blocked.
        std::uint64_t owner = g.owner_of(address);
        if (owner == 0) continue;
        if (g.block) return owner;
        break;  // accepted in this chain
      }
    }
  }
  return 0;
}

class NftMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the file name keeps test processes that run at the same time from sharing
    // one engine file.
    path_ = std::filesystem::temp_directory_path() / ("hm-nft-model-" + std::to_string(::getpid()));
    fresh_engine();
  }
  // Destroys the old engine before deleting its file and opening a new one at the same path, so
  // nothing from an earlier case survives. The session and both sublayers are then set up again in
  // that order, because filters need their sublayer.
  void fresh_engine() {
    sim_.reset();
    std::filesystem::remove(path_);
    sim_ = std::make_unique<WfpEngineSim>(path_);
    sim_->engine_open(WFP_AUTHN_WINNT, WfpSession{"t", "t", true, 0}, session_);
    sim_->sublayer_add(session_, WfpSublayer{OURS, "ours", "ours", false, std::nullopt, 0xF000});
    sim_->sublayer_add(session_, WfpSublayer{OTHER, "other", "other", false, std::nullopt, 0x100});
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // filter_add returns 0 on success and writes the new id. EXPECT rather than ASSERT records a
  // failure but still returns, and the id is then 0.
  std::uint64_t add(const WfpFilter& f) {
    std::uint64_t id = 0;
    EXPECT_EQ(sim_->filter_add(session_, f, id), 0u);
    return id;
  }

  // The ruleset is built inside the pass_committed callback from the committed view only. The
  // callback returns wfp_code::ok, and the built ruleset is handed back out.
  NftRuleset ruleset() {
    NftRuleset out;
    sim_->pass_committed([&](std::span<const WfpEngineSim::CommittedFilter> view) {
      out = build_nft_ruleset(view, test_mark);
      return wfp_code::ok;
    });
    return out;
  }

  std::filesystem::path path_;
  std::unique_ptr<WfpEngineSim> sim_;
  WfpSessionHandle session_;
};

TEST_F(NftMapping, FirstMatchAgreesWithTheStandIn) {
  const std::uint32_t US_LOW = 0x0B000000, US_HIGH = 0x0BFFFFFF;  // 11.0.0.0/8
  add(v4(0x1000, WFP_ACTION_BLOCK, US_LOW, US_HIGH));                  // country block
  add(v4(0x1000, WFP_ACTION_BLOCK, 0x0D000000, 0x0D0000FF));           // another range of it
  add(v4(0x2000, WFP_ACTION_BLOCK, 0x0E000000, 0x0E0000FF));           // AS number block
  // A permit at 0x3900 for APP_A over the country range. It outweighs the 0x1000 country block and
  // the 0x3800 block-all for APP_A, but only for that app.
  add(v4(0x3900, WFP_ACTION_PERMIT, US_LOW, US_HIGH, APP_A));          // app allowed only to "US"
  add(any_v4(0x3800, WFP_ACTION_BLOCK, APP_A));                        // ... and nowhere else
  add(v4(0x3c00, WFP_ACTION_BLOCK, 0x0B161616, 0x0B161616, APP_A));    // alert block above the permit
  add(v4(0x5000, WFP_ACTION_BLOCK, 0x0C000000, 0x0C0000FF, std::nullopt, OTHER));  // other sublayer
  // The block is in OTHER and this permit is in ours. Since the case expects the block, ending the
  // search in our chain must not hide the OTHER filter's rule.
  add(v4(0x6000, WFP_ACTION_PERMIT, 0x0C000000, 0x0C0000FF));          // our permit cannot undo it
  add(v6(0x1000, WFP_ACTION_BLOCK, 0x2a, 0x2a));
  NftRuleset rules = ruleset();

  struct Case {
    const char* what;
    const char* remote;
    std::optional<std::vector<std::uint8_t>> app;
  };
  const Case cases[] = {
      {"country range, no app", "11.1.2.3", std::nullopt},
      {"second range of the country", "13.0.0.9", std::nullopt},
      {"outside every range", "15.0.0.1", std::nullopt},
      {"AS number range", "14.0.0.200", std::nullopt},
      {"app permitted to its country", "11.1.2.3", APP_A},
      {"app blocked elsewhere", "15.0.0.1", APP_A},
      {"alert block above the app's permit", "11.22.22.22", APP_A},
      {"another app in the country", "11.1.2.3", APP_B},
      {"block in another sublayer wins", "12.0.0.1", std::nullopt},
      {"IPv6 range", "2a00::1", std::nullopt},
      {"IPv6 outside", "2b00::1", std::nullopt},
  };
  for (const Case& c : cases) {
    IpAddr remote = *parse_ip(c.remote);
    WfpEngineSim::ClassifyRequest request;
    request.layer = remote.is_v4() ? LAYER_ALE_AUTH_CONNECT_V4 : LAYER_ALE_AUTH_CONNECT_V6;
    request.remote = remote;
    if (c.app) request.app_id = *c.app;
    auto expected = sim_->classify(request);
    // With no app the mark is 0, so only unmarked groups can match. This is how "another app in
    // the country" and the no-app cases reach only the country block.
    std::uint64_t blocked_by = kernel_blocks(rules, remote, c.app ? test_mark(*c.app) : 0);
    // On a block both sides must name the same filter id. On a permit, or on no match, the mapped
    // rules must not block at all.
    if (expected.action == WFP_ACTION_BLOCK) EXPECT_EQ(blocked_by, expected.filter_id) << c.what;
    else EXPECT_EQ(blocked_by, 0u) << c.what;
  }
}

TEST_F(NftMapping, AllowlistModeAndNeverBlockRangesAgreeWithTheStandIn) {
  // The lowest weight of this test, so every permit below outranks this block-all.
  add(any_v4(0x800, WFP_ACTION_BLOCK, std::nullopt));                     // allowlist block-all
  add(v4(0x3b00, WFP_ACTION_PERMIT, 0x0A000000, 0x0AFFFFFF));              // private ranges
  add(v4(0x3b00, WFP_ACTION_PERMIT, 0x7F000000, 0x7FFFFFFF));
  add(any_v4(0x3a00, WFP_ACTION_PERMIT, APP_B));                           // allowed app
  add(v4(0x1000, WFP_ACTION_BLOCK, 0x0A000000, 0x0A0000FF));               // a country below the private permit
  NftRuleset rules = ruleset();
  const std::pair<const char*, std::optional<std::vector<std::uint8_t>>> cases[] = {
      {"8.8.8.8", std::nullopt}, {"10.0.0.5", std::nullopt}, {"127.0.0.1", std::nullopt},
      {"8.8.8.8", APP_B},        {"8.8.8.8", APP_A},         {"10.0.0.5", APP_A},
  };
  for (const auto& [text, app] : cases) {
    WfpEngineSim::ClassifyRequest request;
    request.remote = *parse_ip(text);
    if (app) request.app_id = *app;
    auto expected = sim_->classify(request);
    std::uint64_t blocked_by = kernel_blocks(rules, request.remote, app ? test_mark(*app) : 0);
    EXPECT_EQ(blocked_by, expected.action == WFP_ACTION_BLOCK ? expected.filter_id : 0) << text;
  }
}

TEST_F(NftMapping, GroupsShareOneMergedSetAndRulesFollowDescendingWeight) {
  add(v4(0x1000, WFP_ACTION_BLOCK, 0x01000000, 0x010000FF));
  add(v4(0x1000, WFP_ACTION_BLOCK, 0x01000100, 0x010001FF));  // touches the first: one interval
  add(v4(0x1000, WFP_ACTION_BLOCK, 0x02000000, 0x020000FF));
  add(v4(0x2000, WFP_ACTION_BLOCK, 0x03000000, 0x030000FF));
  add(v4(0x3900, WFP_ACTION_PERMIT, 0x01000000, 0x010000FF, APP_A));
  NftRuleset rules = ruleset();
  EXPECT_TRUE(rules.persistent.empty());
  // All five filters here are in our sublayer and land in one chain.
  ASSERT_EQ(rules.session.chains.size(), 1u);
  const NftChain& chain = rules.session.chains[0];
  // The groups split by weight, and the marked permit forms its own group. They are ordered
  // 0x3900, 0x2000, 0x1000, and the two 0x1000 blocks share one set.
  ASSERT_EQ(chain.groups.size(), 3u);
  EXPECT_EQ(chain.groups[0].weight, 0x3900u);
  EXPECT_EQ(chain.groups[0].mark, APP_MARK_BASE | 1);
  EXPECT_EQ(chain.groups[1].weight, 0x2000u);
  EXPECT_EQ(chain.groups[2].weight, 0x1000u);
  EXPECT_EQ(chain.groups[2].v4, (std::vector<NftV4Interval>{{0x01000000, 0x010001FF}, {0x02000000, 0x020000FF}}));

  NftBatch batch;
  // With no previous table, everything is sent: the table, every set with its elements, then the
  // rules.
  batch.sync_table(nullptr, false, rules.session, {}, {}, 7);
  const auto& log = batch.log();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], "newtable harrowmark_session");
  EXPECT_EQ(log[1], "newset " + chain.groups[0].set_name());
  // The permit group's set holds one interval, sent as its start and end elements, so the count is
  // 2.
  EXPECT_EQ(log[2], "newsetelem " + chain.groups[0].set_name() + " 2");
  std::vector<std::string> rule_lines;
  for (const auto& line : log)
    if (line.starts_with("newrule")) rule_lines.push_back(line);
  ASSERT_EQ(rule_lines.size(), 6u);  // established, one permit, two blocks of two rules
  EXPECT_NE(rule_lines[0].find("established"), std::string::npos);
  EXPECT_NE(rule_lines[1].find("accept " + chain.groups[0].log_prefix()), std::string::npos);
  // Each block group yields two rules, reset then reject, both carrying the group's log prefix.
  // That is why two blocks give four of the six rules.
  EXPECT_NE(rule_lines[2].find("reset " + chain.groups[1].log_prefix()), std::string::npos);
  EXPECT_NE(rule_lines[3].find("reject " + chain.groups[1].log_prefix()), std::string::npos);
}

TEST_F(NftMapping, AChangeSendsOnlyTheChangedRangesAndAnUnchangedSetNothing) {
  std::uint64_t kept = add(v4(0x1000, WFP_ACTION_BLOCK, 0x01000000, 0x010000FF));
  std::uint64_t changed = add(v4(0x1000, WFP_ACTION_BLOCK, 0x02000000, 0x020000FF));
  NftRuleset before = ruleset();

  NftBatch same;
  // Passing the same table as the previous and wanted state, with the table known to exist, must
  // produce no message at all.
  same.sync_table(&before.session, true, before.session, {}, {}, 7);
  EXPECT_TRUE(same.empty());

  // Deleting and re-adding with a wider high bound, 0x020000FF to 0x020001FF, changes one interval
  // and leaves the other untouched.
  sim_->filter_delete_by_id(session_, changed);
  add(v4(0x1000, WFP_ACTION_BLOCK, 0x02000000, 0x020001FF));  // the range grew
  NftRuleset after = ruleset();
  NftBatch diff;
  diff.sync_table(&before.session, true, after.session, {}, {}, 7);
  const std::string set = after.session.chains[0].groups[0].set_name();
  // The changed range goes and comes whole (its start and end elements); the kept one stays.
  EXPECT_EQ(diff.log(), (std::vector<std::string>{"delsetelem " + set + " 2", "newsetelem " + set + " 2"}));
  (void)kept;

  // A lost or unknown table is filled again in place: sets flushed and refilled, rules rewritten.
  NftBatch unknown;
  // The table exists but its previous contents are unknown, so it is rewritten in place. The two
  // lists name a chain and a set to delete, and the set deletion comes last in the log.
  unknown.sync_table(nullptr, true, after.session, {"sublayer-gone"}, {"gone4"}, 7);
  const auto& log = unknown.log();
  EXPECT_EQ(log.front(), "newtable harrowmark_session");
  EXPECT_NE(std::find(log.begin(), log.end(), "flushset " + set), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "delchain sublayer-gone"), log.end());
  EXPECT_EQ(log.back(), "delset gone4");
}

// Elements another program added or took out are undone one by one: one of its own goes, and a
// range of ours that lost its start or its end comes back whole; an element that only touches
// one of ours (an end's address, as a start) is not ours. Nothing else of the set is sent.
TEST_F(NftMapping, ChangedElementsArePutBackOneByOne) {
  add(v4(0x1000, WFP_ACTION_BLOCK, 0x01000000, 0x010000FF));
  add(v4(0x1000, WFP_ACTION_BLOCK, 0x03000000, 0x030000FF));
  add(v4(0x1000, WFP_ACTION_BLOCK, 0x05000000, 0x050000FF));
  NftRuleset wanted = ruleset();
  const std::string set = wanted.session.chains[0].groups[0].set_name();
  // Records single set elements that appeared or disappeared, each as an address and an end flag.
  // An add followed by a remove of the same element cancels out.
  NftElementChange change;
  change.add({0x02000000, false});  // another program's range
  change.add({0x02000010, true});
  // The end element of 0x01000000–0x010000FF sits at 0x01000100, one past its last address. A
  // start element there therefore belongs to another program.
  change.add({0x01000100, false});  // starts where ours ends
  // Losing this end breaks our 0x03000000–0x030000FF range. Both of its elements are sent again,
  // hence "newsetelem … 2". The three foreign starts and ends give "delsetelem … 3".
  change.remove({0x03000100, true});  // the end of ours
  change.add({0x05000000, false});   // added and taken out again: nothing to do
  change.remove({0x05000000, false});
  NftBatch batch;
  // The expected log holds only the table line and the element fixes. No chain, rule or other
  // element of the set is sent.
  batch.repair_table(wanted.session, {}, {{set, change}}, {}, {"sublayer-x"}, {set}, 7);
  EXPECT_EQ(batch.log(), (std::vector<std::string>{"newtable harrowmark_session", "delsetelem " + set + " 3",
                                                   "newsetelem " + set + " 2"}));
}

// A set too large to rebuild whole at every commit: parts that divide the address space, each
// holding only its own intervals, answering as the one set would, and a change that touches one
// part sends that part's elements alone.
TEST_F(NftMapping, ALargeSetIsSplitIntoPartsAndAChangeTouchesOnlyItsPart) {
  std::vector<std::uint64_t> ids;
  // Single-address ranges spaced 4 apart never touch, so none merge and the set keeps exactly
  // 100,000 intervals.
  for (std::uint32_t i = 0; i < 100'000; ++i) ids.push_back(add(v4(0x1000, WFP_ACTION_BLOCK, 0x0A000000 + i * 4, 0x0A000000 + i * 4)));
  const NftRuleset before = ruleset();
  ASSERT_EQ(before.session.chains.size(), 1u);
  const std::vector<NftGroup>& parts = before.session.chains[0].groups;
  ASSERT_GE(parts.size(), 2u);
  std::vector<NftV4Interval> all;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    ASSERT_TRUE(parts[p].span);
    const NftV6Interval span = *parts[p].span;
    // The parts tile the whole IPv4 space with no gap or overlap. The first starts at 0, each
    // later one starts at its first interval, each ends one before the next begins, and the last
    // ends at 0xFFFFFFFF.
    EXPECT_EQ(span.first, p == 0 ? 0 : parts[p].v4.front().first) << p;
    EXPECT_EQ(span.second, p + 1 < parts.size() ? parts[p + 1].span->first - 1 : 0xFFFFFFFFu) << p;
    EXPECT_TRUE(parts[p].v4.front().first >= span.first && parts[p].v4.back().second <= span.second) << p;
    all.insert(all.end(), parts[p].v4.begin(), parts[p].v4.end());
  }
  // Putting the parts back together in order must give every interval in address order, which is
  // checked every 997th.
  ASSERT_EQ(all.size(), 100'000u);
  for (std::uint32_t i = 0; i < 100'000; i += 997) EXPECT_EQ(all[i], NftV4Interval(0x0A000000 + i * 4, 0x0A000000 + i * 4));

  // The first, middle and last addresses must name their own filters. 0x0A000001 lies in a gap,
  // 0x09FFFFFF is below the first range, and 0x0B000000 is above the last one (0x0A000000 +
  // 399,996 = 0x0A061A7C), so all three of those give 0.
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {
      {0x0A000000, ids.front()}, {0x0A000000 + 50'000 * 4, ids[50'000]}, {0x0A000000 + 99'999 * 4, ids.back()},
      {0x0A000001, 0},           {0x09FFFFFF, 0},                        {0x0B000000, 0}};
  for (const auto& [address, owner] : cases) {
    IpAddr remote = *parse_ip(fmt::format("{}.{}.{}.{}", address >> 24, address >> 16 & 255, address >> 8 & 255, address & 255));
    EXPECT_EQ(kernel_blocks(before, remote, 0), owner) << std::hex << address;
  }

  // One range in the middle moves: only the part that holds it is written.
  ASSERT_EQ(sim_->filter_delete_by_id(session_, ids[50'000]), 0u);
  // The new address BASE + 200,001 is still 3 away from both neighbours. The count stays at
  // 100,000 and the interval stays in the same part.
  add(v4(0x1000, WFP_ACTION_BLOCK, 0x0A000000 + 50'000 * 4 + 1, 0x0A000000 + 50'000 * 4 + 1));
  const NftRuleset after = ruleset();
  // The rules are unchanged, so only set elements can differ between the two rulesets.
  ASSERT_EQ(rule_signature(after.session.chains[0]), rule_signature(before.session.chains[0]));
  NftBatch diff;
  diff.sync_table(&before.session, true, after.session, {}, {}, 7);
  ASSERT_EQ(diff.log().size(), 2u);
  EXPECT_TRUE(diff.log()[0].starts_with("delsetelem ") && diff.log()[0].ends_with(" 2"));
  // Dropping the "del" and "new" prefixes leaves the same set name and count of 2. The old
  // interval's two elements go and the new interval's two come, all in the same part.
  EXPECT_EQ(diff.log()[1].substr(3), diff.log()[0].substr(3));
}

// Flattens owner records into (low, high, id) tuples so two lists compare with == and print on
// failure.
template <class Owner>
std::vector<std::tuple<decltype(Owner::low), decltype(Owner::high), std::uint64_t>> owner_list(
    const std::vector<Owner>& owners) {
  std::vector<std::tuple<decltype(Owner::low), decltype(Owner::high), std::uint64_t>> out;
  for (const Owner& o : owners) out.emplace_back(o.low, o.high, o.id);
  return out;
}

// Compares both tables field by field, including every group's sets and owners. An ASSERT on chain
// or group counts ends only this helper, so later indexing stays in bounds.
void expect_same_model(const NftRuleset& got, const NftRuleset& want, const std::string& where) {
  for (auto [g, w] : {std::pair{&got.persistent, &want.persistent}, std::pair{&got.session, &want.session}}) {
    EXPECT_EQ(g->name, w->name) << where;
    EXPECT_EQ(g->owned, w->owned) << where;
    ASSERT_EQ(g->chains.size(), w->chains.size()) << where << " " << w->name;
    for (std::size_t c = 0; c < w->chains.size(); ++c) {
      const NftChain& gc = g->chains[c];
      const NftChain& wc = w->chains[c];
      EXPECT_EQ(gc.name, wc.name) << where;
      EXPECT_EQ(gc.priority, wc.priority) << where;
      ASSERT_EQ(gc.groups.size(), wc.groups.size()) << where << " " << wc.name;
      for (std::size_t i = 0; i < wc.groups.size(); ++i) {
        const NftGroup& a = gc.groups[i];
        const NftGroup& b = wc.groups[i];
        const std::string at = fmt::format("{}: chain {} group {}", where, wc.name, i);
        EXPECT_EQ(std::tie(a.key, a.v6, a.has_addresses, a.mark, a.block, a.weight, a.first_id, a.any_owner, a.span),
                  std::tie(b.key, b.v6, b.has_addresses, b.mark, b.block, b.weight, b.first_id, b.any_owner, b.span))
            << at;
        EXPECT_EQ(a.v4, b.v4) << at;
        EXPECT_TRUE(a.v6_ranges == b.v6_ranges) << at;
        EXPECT_EQ(owner_list(*a.owners_v4), owner_list(*b.owners_v4)) << at;
        EXPECT_TRUE(owner_list(*a.owners_v6) == owner_list(*b.owners_v6)) << at;
      }
    }
  }
}

// A model built commit after commit from the one before equals the model built from nothing, over
// sequences of changes: each commit is compared.
TEST_F(NftMapping, AModelBuiltFromTheLastEqualsOneBuiltFromNothing) {
  std::map<std::vector<std::uint8_t>, std::uint32_t> marks;
  // Reads the marks map by reference, so a case that changes a mark sees it at its next commit
  // with no filter changed.
  const NftMarkOf mark_of = [&](std::span<const std::uint8_t> app_id) {
    auto it = marks.find(std::vector<std::uint8_t>(app_id.begin(), app_id.end()));
    return it == marks.end() ? 0u : it->second;
  };
  using Self = std::remove_reference_t<decltype(*this)>;
  // One builder lives across all commits of a case. Each commit compares the builder's result,
  // which carries its previous commit, with build_nft_ruleset run from scratch on the same view.
  // commits numbers the failures.
  struct Steps {
    Self& test;
    NftModelBuilder& builder;
    const NftMarkOf& mark_of;
    std::string name;
    int commits = 0;
    std::uint64_t add(const WfpFilter& f) { return test.add(f); }
    void remove(std::uint64_t id) { EXPECT_EQ(test.sim_->filter_delete_by_id(test.session_, id), 0u); }
    void commit() {
      test.sim_->pass_committed([&](std::span<const WfpEngineSim::CommittedFilter> view) {
        expect_same_model(builder.build(view, mark_of), build_nft_ruleset(view, mark_of),
                          fmt::format("{}, commit {}", name, ++commits));
        return wfp_code::ok;
      });
    }
  };
  const std::uint32_t BASE = 0x0A000000;
  struct Case {
    const char* name;
    std::function<void(Steps&, std::map<std::vector<std::uint8_t>, std::uint32_t>&)> run;
  };
  const Case cases[] = {
      {"a country lifted and blocked again",
       [&](Steps& s, auto&) {
         for (std::uint32_t i = 0; i < 300; ++i) s.add(v4(0x1000, WFP_ACTION_BLOCK, BASE + i * 16, BASE + i * 16 + 7));
         std::vector<std::uint64_t> country;
         // The step 160 is ten of the 16-address strides, so each country range touches the end of
         // a base range. For i = 0, BASE..BASE+7 and BASE+8..BASE+9 become one interval
         // BASE..BASE+9. Lifting the country therefore shrinks merged intervals instead of just
         // removing them.
         for (std::uint32_t i = 0; i < 40; ++i) country.push_back(s.add(v4(0x1000, WFP_ACTION_BLOCK, BASE + i * 160 + 8, BASE + i * 160 + 9)));
         s.add(v6(0x1000, WFP_ACTION_BLOCK, 0x2a, 0x2a));
         s.commit();
         for (std::uint64_t id : country) s.remove(id);
         s.commit();
         for (std::uint32_t i = 0; i < 40; ++i) s.add(v4(0x1000, WFP_ACTION_BLOCK, BASE + i * 160 + 8, BASE + i * 160 + 9));
         s.commit();
         // A commit with no change must still equal a build from nothing.
         s.commit();  // nothing changed
       }},
      {"the oldest filter of a group goes, and the group's order with it",
       [&](Steps& s, auto&) {
         // All three filters share weight 0x2000. Removing the first-added one changes first_id,
         // which the model comparison checks.
         const std::uint64_t oldest = s.add(v4(0x2000, WFP_ACTION_BLOCK, BASE, BASE + 5));
         s.add(v4(0x2000, WFP_ACTION_PERMIT, BASE + 10, BASE + 15));
         s.add(v4(0x2000, WFP_ACTION_BLOCK, BASE + 20, BASE + 25));
         s.commit();
         s.remove(oldest);
         s.commit();
       }},
      {"filters without an address come and go",
       [&](Steps& s, auto& m) {
         m[APP_A] = APP_MARK_BASE | 1;
         const std::uint64_t first = s.add(any_v4(0x3800, WFP_ACTION_BLOCK, APP_A));
         // Two identical address-less blocks. Removing one must keep the group, and removing the
         // second must empty it.
         const std::uint64_t second = s.add(any_v4(0x3800, WFP_ACTION_BLOCK, APP_A));
         s.add(v4(0x3900, WFP_ACTION_PERMIT, BASE, BASE + 99, APP_A));
         s.commit();
         s.remove(first);
         s.commit();
         s.remove(second);
         s.commit();
       }},
      {"an application's mark changes under the same filters",
       [&](Steps& s, auto& m) {
         m[APP_A] = APP_MARK_BASE | 1;
         s.add(v4(0x3900, WFP_ACTION_PERMIT, BASE, BASE + 99, APP_A));
         s.add(any_v4(0x3800, WFP_ACTION_BLOCK, APP_A));
         s.add(v4(0x1000, WFP_ACTION_BLOCK, BASE, BASE + 999));
         s.commit();
         // No filter changes here, only the mark function's answer, so the builder has to redo the
         // marked groups from mark_of.
         m[APP_A] = APP_MARK_BASE | 7;
         s.commit();
         m.erase(APP_A);  // no mark left: its rules leave the model
         s.commit();
         m[APP_A] = APP_MARK_BASE | 1;
         s.commit();
       }},
      {"a rule in another sublayer and every filter removed",
       [&](Steps& s, auto&) {
         std::vector<std::uint64_t> ids;
         // After every filter is removed the model must be empty. Re-adding one v6 block must
         // rebuild the same model as a fresh build would.
         ids.push_back(s.add(v4(0x5000, WFP_ACTION_BLOCK, BASE, BASE + 9, std::nullopt, OTHER)));
         ids.push_back(s.add(v4(0x1000, WFP_ACTION_BLOCK, BASE + 20, BASE + 29)));
         ids.push_back(s.add(v6(0x1000, WFP_ACTION_BLOCK, 0x20, 0x21)));
         s.commit();
         for (std::uint64_t id : ids) s.remove(id);
         s.commit();
         s.add(v6(0x1000, WFP_ACTION_BLOCK, 0x20, 0x21));
         s.commit();
       }},
      {"a set large enough to be split, changed in one part and at its ends",
       [&](Steps& s, auto&) {
         std::vector<std::uint64_t> ids;
         // Two-address ranges spaced 4 apart leave a two-address gap between them. The commits
         // exercise a middle change, removal of both end intervals together with a new lowest
         // address at 0x01000000, and a mass removal.
         for (std::uint32_t i = 0; i < 80'000; ++i) ids.push_back(s.add(v4(0x1000, WFP_ACTION_BLOCK, BASE + i * 4, BASE + i * 4 + 1)));
         s.commit();
         s.remove(ids[40'000]);
         s.add(v4(0x1000, WFP_ACTION_BLOCK, BASE + 40'000 * 4 + 2, BASE + 40'000 * 4 + 2));  // joins its neighbour
         s.commit();
         s.remove(ids.front());
         s.remove(ids.back());
         s.add(v4(0x1000, WFP_ACTION_BLOCK, 0x01000000, 0x01000000));
         s.commit();
         // Index 40,000 was already deleted above, so it is skipped here. Only ranges from 60,000
         // on remain afterwards.
         for (std::uint32_t i = 1; i < 60'000; ++i)
           if (i != 40'000) s.remove(ids[i]);
         s.commit();
       }},
  };
  // Each case gets a fresh engine, cleared marks and a new builder, so no case inherits state from
  // the one before.
  for (const Case& c : cases) {
    fresh_engine();
    marks.clear();
    NftModelBuilder builder;
    Steps steps{*this, builder, mark_of, c.name};
    c.run(steps, marks);
  }
}

TEST(LinuxAppId, CarriesThePathForDropsAndTheFileIdentityForMarksAndItsUser) {
  auto blob = make_linux_app_id("/usr/bin/python3", ExecutableKey{0x803, 123456}, 1000);
  auto parsed = parse_linux_app_id(blob);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key, (ExecutableKey{0x803, 123456}));
  EXPECT_EQ(parsed->user, 1000u);
  ASSERT_EQ(parsed->path_part.size(), 2 * (16 + 1));
  EXPECT_EQ(parsed->path_part[0], '/');
  EXPECT_EQ(parsed->path, "/usr/bin/python3");
  // A four-byte blob that only starts like a path is rejected.
  EXPECT_FALSE(parse_linux_app_id(std::vector<std::uint8_t>{'/', 0, 0, 0}));
  // An earlier version's id, which named no user: the record's filters may still hold it.
  std::vector<std::uint8_t> userless(blob.begin(), blob.end() - 4);
  userless[userless.size() - 20 + 3] = '1';
  parsed = parse_linux_app_id(userless);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key, (ExecutableKey{0x803, 123456}));
  EXPECT_EQ(parsed->user, APP_ID_NO_USER);
  EXPECT_EQ(parsed->path, "/usr/bin/python3");
  // Cut short, or with a tag that is neither.
  EXPECT_FALSE(parse_linux_app_id(std::span(blob).first(blob.size() - 2)));
  blob[blob.size() - 24 + 3] = '9';
  EXPECT_FALSE(parse_linux_app_id(blob));
}

}  // namespace
}  // namespace hm
