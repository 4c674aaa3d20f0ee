/*
 * Tests migrate_legacy_rules and load_blocklist. Each legacy blocked_apps and app_rules item
 * becomes a new watch entry with an AllowOnly policy built from its exceptions, and takes the next
 * id. An item whose path already has an entry, compared without regard to case, adds no entry, but
 * that entry keeps the stricter of the two policies. Both legacy lists are then cleared and the
 * file rewritten. load_blocklist creates a missing file and reports a damaged one without
 * replacing it, so a later migration leaves it alone.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "config/rule_set_loading.hpp"
#include "platform/files.hpp"
#include "temp_dir.hpp"

namespace hm {
namespace {

const UtcTime kNow{1'800'000'000, 0};
UtcClock fixed_clock() {
  return [] { return kNow; };
}

// Block-all, with old created and updated times, so the tests can tell whether migration touched
// the entry.
WatchEntry existing_entry(std::uint64_t id, std::string path) {
  WatchEntry e;
  e.id = id;
  e.path = std::move(path);
  e.policy = WatchPolicy::block_all();
  e.created = e.updated = UtcTime{1'000, 0};
  return e;
}

class LegacyMigration : public TempDirTest {
 protected:
  std::filesystem::path path() const { return dir_ / "blocklist.json"; }
};

TEST_F(LegacyMigration, Cases) {
  struct Expected {
    std::uint64_t id;
    std::string path;
    AppRuleKind kind;
    WatchPolicy policy;
  };
  struct Case {
    const char* name;
    Blocklist before;
    std::vector<Expected> new_entries;
    std::uint64_t next_id_after;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::vector<Case> cases;
  {
    Blocklist b;
    b.watch = {existing_entry(1, "C:\\Apps\\Tool.exe")};
    b.watch_next_id = 1;
    b.blocked_apps = {AppBlock{"c:\\apps\\tool.exe", {"DE"}, {}, AppRuleKind::Exe}};
    // The existing entry already blocks all, so the lowercase duplicate adds nothing and takes no
    // id.
    cases.push_back({"same path in another case is dropped", b, {}, 1});
  }
  {
    Blocklist b;
    b.blocked_apps = {AppBlock{"C:\\x.exe", {"DE"}, {3320}, AppRuleKind::Exe}};
    b.app_rules = {AppRule{"C:\\X.EXE", {"US"}, AppRuleKind::Exe}};
    // blocked_apps are read before app_rules: x.exe takes id 1 with DE and AS 3320, and X.EXE
    // matches it without case, so its US adds nothing.
    cases.push_back({"blocked_apps first, the later duplicate dropped", b,
                     {{1, "C:\\x.exe", AppRuleKind::Exe, WatchPolicy::allow_only({"DE"}, {3320})}}, 1});
  }
  {
    Blocklist b;
    b.blocked_apps = {AppBlock{"C:/Apps/Tool.exe", {}, {}, AppRuleKind::Exe},
                      AppBlock{"C:\\Apps\\Tool.exe", {}, {}, AppRuleKind::Folder}};
    // "/" and "\" are not treated as equal, so both items get entries, ids 1 and 2.
    cases.push_back({"separators count", b,
                     {{1, "C:/Apps/Tool.exe", AppRuleKind::Exe, WatchPolicy::allow_only({}, {})},
                      {2, "C:\\Apps\\Tool.exe", AppRuleKind::Folder, WatchPolicy::allow_only({}, {})}},
                     2});
  }
  {
    Blocklist b;
    b.watch_next_id = 7;
    // From counter 7, "a" takes 8. The empty path is dropped without using an id, so "b" takes 9.
    b.app_rules = {AppRule{"a", {"SE", "NO"}, AppRuleKind::Exe}, AppRule{"", {"US"}, AppRuleKind::Exe},
                   AppRule{"b", {}, AppRuleKind::Folder}};
    cases.push_back({"an empty path takes no id", b,
                     {{8, "a", AppRuleKind::Exe, WatchPolicy::allow_only({"SE", "NO"}, {})},
                      {9, "b", AppRuleKind::Folder, WatchPolicy::allow_only({}, {})}},
                     9});
  }
  {
    Blocklist b;
    b.watch_next_id = max;
    b.blocked_apps = {AppBlock{"a", {}, {}, AppRuleKind::Exe}, AppBlock{"b", {}, {}, AppRuleKind::Exe}};
    // At the maximum the counter does not wrap, so both new entries share the largest id.
    cases.push_back({"the counter stays at its largest value", b,
                     {{max, "a", AppRuleKind::Exe, WatchPolicy::allow_only({}, {})},
                      {max, "b", AppRuleKind::Exe, WatchPolicy::allow_only({}, {})}},
                     max});
  }

  for (const auto& c : cases) {
    std::filesystem::remove(path());
    Blocklist b = c.before;
    // Unrelated lists are set in every case, to show the migration leaves them alone.
    b.countries = {"RU"};
    b.allowed_apps = {"C:\\ok.exe"};
    migrate_legacy_rules(b, path(), fixed_clock());
    EXPECT_TRUE(b.blocked_apps.empty() && b.app_rules.empty()) << c.name;
    EXPECT_EQ(b.countries, std::vector<std::string>{"RU"}) << c.name;
    EXPECT_EQ(b.allowed_apps, std::vector<std::string>{"C:\\ok.exe"}) << c.name;
    EXPECT_EQ(b.watch_next_id, c.next_id_after) << c.name;
    ASSERT_EQ(b.watch.size(), c.before.watch.size() + c.new_entries.size()) << c.name;
    // Existing entries stay first and unchanged; the new ones follow in order.
    for (std::size_t i = 0; i < c.before.watch.size(); ++i) EXPECT_EQ(b.watch[i], c.before.watch[i]) << c.name;
    for (std::size_t i = 0; i < c.new_entries.size(); ++i) {
      const WatchEntry& e = b.watch[c.before.watch.size() + i];
      const Expected& x = c.new_entries[i];
      EXPECT_EQ(e.id, x.id) << c.name;
      EXPECT_EQ(e.path, x.path) << c.name;
      EXPECT_EQ(e.kind, x.kind) << c.name;
      EXPECT_EQ(e.policy, x.policy) << c.name;
      EXPECT_FALSE(e.label || e.snapshot || e.auto_block_deviations) << c.name;
      EXPECT_EQ(e.created, kNow) << c.name;
      EXPECT_EQ(e.updated, kNow) << c.name;
    }
    // The file is written even when every item was dropped.
    auto text = read_file(path());
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, blocklist_to_json(b)) << c.name;
  }
}

// "Block app" on one alert and "Watch this app" on another leave a legacy block and a watch
// entry of one program: the entry keeps the stricter of the two.
TEST_F(LegacyMigration, AWatchedProgramKeepsItsBlock) {
  struct Case {
    const char* name;
    WatchPolicy entry;
    Blocklist legacy;
    WatchPolicy after;
  };
  const std::string exe = "C:\\Apps\\Tool.exe";
  auto blocked = [&](std::vector<std::string> cc, std::vector<std::uint32_t> asns) {
    Blocklist b;
    b.blocked_apps = {AppBlock{"c:\\apps\\tool.exe", std::move(cc), std::move(asns), AppRuleKind::Exe}};
    return b;
  };
  Blocklist old_rule;
  old_rule.app_rules = {AppRule{exe, {"FR"}, AppRuleKind::Exe}};
  // The result allows only what both allow, and an empty allowance means block. Against a plain
  // watch the block's exceptions win; against AllowOnly the two lists are intersected, so DE,FR
  // with FR gives FR, and the ASNs {3320, 1} with none give none.
  const Case cases[] = {
      {"watched, blocked", WatchPolicy::watch(), blocked({}, {}), WatchPolicy::allow_only({}, {})},
      {"watched, blocked but for DE and AS 3320", WatchPolicy::watch(), blocked({"DE"}, {3320}),
       WatchPolicy::allow_only({"DE"}, {3320})},
      {"the block allows less", WatchPolicy::allow_only({"DE", "FR"}, {3320, 1}), blocked({"FR"}, {}),
       WatchPolicy::allow_only({"FR"}, {})},
      {"each allows what the other does not", WatchPolicy::allow_only({"DE"}, {}), old_rule,
       WatchPolicy::allow_only({}, {})},
      {"the entry allows less", WatchPolicy::allow_only({"DE"}, {}), blocked({"DE", "FR"}, {}),
       WatchPolicy::allow_only({"DE"}, {})},
      {"the entry blocks all", WatchPolicy::block_all(), blocked({"DE"}, {}), WatchPolicy::block_all()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Blocklist b = c.legacy;
    WatchEntry entry = existing_entry(4, exe);
    entry.policy = c.entry;
    entry.auto_block_deviations = true;
    entry.label = "tool";
    b.watch = {entry};
    b.watch_next_id = 4;
    migrate_legacy_rules(b, path(), fixed_clock());
    ASSERT_EQ(b.watch.size(), 1u);
    EXPECT_EQ(b.watch_next_id, 4u);
    const WatchEntry& kept = b.watch[0];
    EXPECT_EQ(kept.policy, c.after);
    // updated moves to the migration time only when the policy changed.
    EXPECT_EQ(kept.updated, c.after == c.entry ? entry.updated : kNow);
    // Only the policy changes: what the entry learned and how it reports stay.
    EXPECT_EQ(kept.path, exe);
    EXPECT_EQ(kept.label, entry.label);
    EXPECT_TRUE(kept.auto_block_deviations);
    EXPECT_EQ(kept.created, entry.created);
    // value_or("") turns a missing file into a failed comparison.
    EXPECT_EQ(read_file(path()).value_or(""), blocklist_to_json(b));
  }
}

TEST_F(LegacyMigration, NothingToMigrateWritesNothing) {
  Blocklist b;
  b.countries = {"DE"};
  migrate_legacy_rules(b, path(), fixed_clock());
  // Without legacy items nothing is written, not even a new file.
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(LegacyMigration, LoadingCreatesOrKeepsTheFile) {
  std::optional<UnreadableFile> unreadable;
  // A missing file gives the empty record, no report, and a new file holding the empty rule set.
  Blocklist created = load_blocklist(path(), unreadable);
  EXPECT_EQ(created, Blocklist{});
  EXPECT_FALSE(unreadable);
  EXPECT_EQ(read_file(path()).value(), blocklist_to_json(Blocklist{}));

  ASSERT_TRUE(write_file_atomic(path(), "x"));
  Blocklist damaged = load_blocklist(path(), unreadable);
  EXPECT_EQ(damaged, Blocklist{});
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->error, "expected value at line 1 column 1");
  // The empty record from a damaged file has no legacy items, so migration writes nothing and the
  // damaged text stays for inspection.
  migrate_legacy_rules(damaged, path(), fixed_clock());
  EXPECT_EQ(read_file(path()).value(), "x");

  // A trailing space is accepted, and a successful load clears the report left from the last call.
  ASSERT_TRUE(write_file_atomic(path(), R"({"countries": ["DE"]} )"));
  EXPECT_EQ(load_blocklist(path(), unreadable).countries, std::vector<std::string>{"DE"});
  EXPECT_FALSE(unreadable);
}

}  // namespace
}  // namespace hm
