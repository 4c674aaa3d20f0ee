/*
 * Tests the blocklist JSON format in memory, plus one save to disk. blocklist_to_json writes a
 * fixed, indented text, and parse_blocklist reads it back, along with looser forms: positional
 * arrays, tagged enums and unknown keys that are skipped. Watch entries without timestamps take
 * them from the clock passed to the parser. full_blocklist and kFullBlocklist are a matched pair:
 * the text is byte for byte what the writer gives for that record, so a change to one needs the
 * same change in the other. Further tests cover the watch-id counter, start_snapshot and
 * save_blocklist creating a missing folder.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "config/blocklist.hpp"
#include "platform/files.hpp"
#include "temp_dir.hpp"

namespace hm {
namespace {

// The four lists and watch_next_id are written even when empty, while app_rules, blocked_apps and
// watch disappear when empty, so an empty record always gives exactly these six lines.
const char* const kEmptyBlocklist =
    "{\n"
    "  \"countries\": [],\n"
    "  \"asns\": [],\n"
    "  \"feeds\": [],\n"
    "  \"allowed_apps\": [],\n"
    "  \"watch_next_id\": 0\n"
    "}";

// Seconds and nanoseconds; fixed_clock returns this every time, so the created and updated values
// the parser fills in can be compared exactly.
const UtcTime kReadTime{1'790'000'000, 5};
UtcClock fixed_clock() {
  return [] { return kReadTime; };
}

// Only for literals known to parse; the tests never pass it bad text.
IpAddr ip(std::string_view text) { return parse_ip(text).value(); }

// Each field holds an edge value: the largest 32-bit ASN, the largest 64-bit connections_seen, a
// path with control and non-ASCII bytes, and sets given out of order so the writer's sorting
// shows.
Blocklist full_blocklist() {
  Blocklist b;
  b.countries = {"DE", "CN"};
  b.app_rules = {AppRule{"C:\\Legacy\\a.exe", {"US"}, AppRuleKind::Exe}};
  b.asns = {13335, 4294967295u};
  b.feeds = {FeedState{"spamhaus-drop", true}};
  b.blocked_apps = {AppBlock{"C:\\Tools\\", {"SE"}, {64512}, AppRuleKind::Folder}};
  b.allowed_apps = {"C:\\Windows\\System32\\svchost.exe"};
  WatchEntry e;
  e.id = 3;
  e.path = "C:\\Apps\\Tool\texe\x01\xC3\xA9";
  e.kind = AppRuleKind::Exe;
  e.label = "Tool";
  e.policy = WatchPolicy::allow_only({"DE", "FR"}, {3320});
  AppSnapshot s;
  s.taken_at = UtcTime{1'700'000'000, 120'000'000};
  s.countries = {"b", "A"};
  s.asns = {7, 3};
  s.ports = {443, 80};
  s.remotes = {ip("2001:db8::1"), ip("10.0.0.2"), ip("9.9.9.9"), ip("::ffff:1.2.3.4")};
  s.connections_seen = 18446744073709551615ull;
  // The fraction is written in groups of three digits as needed: 123'400 ns gives .000123400,
  // 5'000 ns in updated gives .000005, 120'000'000 gives .120, and 0 ns gives no fraction.
  s.learning_until = UtcTime{1'700'000'600, 123'400};
  e.snapshot = s;
  e.auto_block_deviations = true;
  e.created = UtcTime{1'700'000'000, 0};
  e.updated = UtcTime{1'700'000'000, 5'000};
  b.watch = {e};
  b.watch_next_id = 3;
  return b;
}

// The exact writer output for full_blocklist(); each set appears sorted, whatever order the record
// gave it in.
const char* const kFullBlocklist = R"({
  "countries": [
    "DE",
    "CN"
  ],
  "app_rules": [
    {
      "exe_path": "C:\\Legacy\\a.exe",
      "countries": [
        "US"
      ],
      "kind": "Exe"
    }
  ],
  "asns": [
    13335,
    4294967295
  ],
  "feeds": [
    {
      "name": "spamhaus-drop",
      "enabled": true
    }
  ],
  "blocked_apps": [
    {
      "exe_path": "C:\\Tools\\",
      "exceptions_cc": [
        "SE"
      ],
      "exceptions_asn": [
        64512
      ],
      "kind": "Folder"
    }
  ],
  "allowed_apps": [
    "C:\\Windows\\System32\\svchost.exe"
  ],
  "watch": [
    {
      "id": 3,
      "path": "C:\\Apps\\Tool\texe\u0001é",
      "kind": "Exe",
      "label": "Tool",
      "policy": {
        "mode": "AllowOnly",
        "countries": [
          "DE",
          "FR"
        ],
        "asns": [
          3320
        ]
      },
      "snapshot": {
        "taken_at": "2023-11-14T22:13:20.120Z",
        "countries": [
          "A",
          "b"
        ],
        "asns": [
          3,
          7
        ],
        "ports": [
          80,
          443
        ],
        "remotes": [
          "9.9.9.9",
          "10.0.0.2",
          "::ffff:1.2.3.4",
          "2001:db8::1"
        ],
        "connections_seen": 18446744073709551615,
        "learning_until": "2023-11-14T22:23:20.000123400Z"
      },
      "auto_block_deviations": true,
      "created": "2023-11-14T22:13:20Z",
      "updated": "2023-11-14T22:13:20.000005Z"
    }
  ],
  "watch_next_id": 3
})";

// The writer's six-line text, a bare {}, an empty positional [] and the same with surrounding
// whitespace or CRLF all read as the empty Blocklist.
TEST(BlocklistFile, EmptyRuleSetIsSixLines) {
  EXPECT_EQ(blocklist_to_json(Blocklist{}), kEmptyBlocklist);
  for (const char* text : {kEmptyBlocklist, "{}", "[]", " {}\n", "{}\r\n"}) {
    auto b = parse_blocklist(text);
    ASSERT_TRUE(b) << text;
    EXPECT_EQ(*b, Blocklist{});
  }
}

TEST(BlocklistFile, WritesEveryListInItsPlace) {
  EXPECT_EQ(blocklist_to_json(full_blocklist()), kFullBlocklist);
  auto back = parse_blocklist(kFullBlocklist);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full_blocklist());

  // Once the three optional lists are empty their keys disappear, and both texts read back equal.
  Blocklist emptied = full_blocklist();
  emptied.app_rules.clear();
  emptied.blocked_apps.clear();
  emptied.watch.clear();
  std::string text = blocklist_to_json(emptied);
  // "watch" is matched with its quotes because watch_next_id, which is always written, contains it
  // as a substring.
  for (const char* key : {"app_rules", "blocked_apps", "\"watch\""}) EXPECT_EQ(text.find(key), std::string::npos);
  EXPECT_EQ(parse_blocklist(text).value(), emptied);
}

TEST(BlocklistFile, ReadsPositionalAndTaggedForms) {
  // A positional AppBlock giving only the path defaults its exceptions and takes kind Exe, a kind
  // can be the tagged object {"Folder": null}, and the unknown "note" key is skipped however it
  // nests.
  auto b = parse_blocklist(
      R"({"blocked_apps": [["C:\\x.exe"], {"exe_path": "D:\\", "kind": {"Folder": null}}],)"
      R"( "app_rules": [["C:\\y.exe", ["US"]]], "feeds": [["f", false]], "note": {"nested": [[1, {"a": null}]]}})");
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_EQ(b->blocked_apps.size(), 2u);
  EXPECT_EQ(b->blocked_apps[0], (AppBlock{"C:\\x.exe", {}, {}, AppRuleKind::Exe}));
  EXPECT_EQ(b->blocked_apps[1].kind, AppRuleKind::Folder);
  EXPECT_EQ(b->app_rules[0], (AppRule{"C:\\y.exe", {"US"}, AppRuleKind::Exe}));
  EXPECT_EQ(b->feeds[0], (FeedState{"f", false}));

  // 1000 levels of brackets under an unknown key still parse, because skipped values are not held
  // to the nesting limit.
  std::string deep_skipped = "{\"future\": " + std::string(1000, '[') + std::string(1000, ']') + "}";
  EXPECT_TRUE(parse_blocklist(deep_skipped));
}

TEST(WatchEntries, DefaultsAndTheTimeOfReading) {
  // An entry with only id and path: every other field takes its default, and created and updated
  // come from the clock.
  auto b = parse_blocklist(R"({"watch": [{"id": 1, "path": "C:\\a.exe"}]})", fixed_clock());
  ASSERT_TRUE(b) << b.error().text();
  const WatchEntry& e = b->watch.at(0);
  EXPECT_EQ(e.kind, AppRuleKind::Exe);
  EXPECT_FALSE(e.label);
  EXPECT_EQ(e.policy, WatchPolicy::watch());
  EXPECT_FALSE(e.snapshot);
  EXPECT_FALSE(e.auto_block_deviations);
  EXPECT_EQ(e.created, kReadTime);
  EXPECT_EQ(e.updated, kReadTime);
  std::string text = blocklist_to_json(*b);
  // Empty optional fields are written as null rather than left out, and a Watch policy is written
  // as an object holding only its mode.
  EXPECT_NE(text.find("\"label\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"snapshot\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"policy\": {\n        \"mode\": \"Watch\"\n      },"), std::string::npos);

  // Positional order is id, path, kind, label, policy.
  auto positional = parse_blocklist(R"({"watch": [[2, "p", "Folder", "L", {"mode": "BlockAll"}]]})", fixed_clock());
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->watch[0].kind, AppRuleKind::Folder);
  EXPECT_EQ(positional->watch[0].label, "L");
  EXPECT_EQ(positional->watch[0].policy, WatchPolicy::block_all());
}

TEST(WatchEntries, PolicyForms) {
  struct Case {
    const char* policy;
    WatchPolicy expected;
    const char* written;
  } cases[] = {
      {R"({"mode": "BlockAll", "countries": ["DE"]})", WatchPolicy::block_all(), R"({"mode":"BlockAll"})"},
      {R"({"countries": ["DE"], "x": [[1]], "mode": "AllowOnly", "asns": [5]})", WatchPolicy::allow_only({"DE"}, {5}),
       R"({"mode":"AllowOnly","countries":["DE"],"asns":[5]})"},
      {R"({"mode": "AllowOnly"})", WatchPolicy::allow_only({}, {}), R"({"mode":"AllowOnly","countries":[],"asns":[]})"},
      {R"(["AllowOnly", ["SE"]])", WatchPolicy::allow_only({"SE"}, {}), R"({"mode":"AllowOnly","countries":["SE"],"asns":[]})"},
      {R"(["Watch"])", WatchPolicy::watch(), R"({"mode":"Watch"})"},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"watch": [{"id": 1, "path": "p", "policy": )") + c.policy + "}]}";
    auto b = parse_blocklist(text);
    ASSERT_TRUE(b) << c.policy << ": " << b.error().text();
    EXPECT_EQ(b->watch[0].policy, c.expected) << c.policy;
    std::string compact;
    // Spaces and newlines are stripped so the match ignores indentation; this works because no
    // expected fragment contains a space.
    for (char ch : blocklist_to_json(*b))
      if (ch != ' ' && ch != '\n') compact += ch;
    EXPECT_NE(compact.find(std::string("\"policy\":") + c.written), std::string::npos) << compact;
  }
}

// The value of a skipped key is scanned without the nesting limit, inside a policy as at the top
// level and whatever the mode; only the lists an AllowOnly policy reads are limited.
TEST(WatchEntries, SkippedKeysOfAPolicyNestWithoutLimit) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // 128 levels, named as just past the limit; under a skipped key it must still parse.
  const std::string just_past_the_limit = std::string(128, '[') + std::string(128, ']');
  auto in_entry = [](const std::string& policy) {
    return std::string(R"({"watch": [{"id": 1, "path": "p", "policy": )") + policy + "}]}";
  };
  // An unknown top-level key 100'000 levels deep parses.
  auto top_level = parse_blocklist(R"({"x": )" + deep + "}");
  ASSERT_TRUE(top_level) << top_level.error().text();
  struct Case {
    std::string policy;
    WatchPolicy expected;
  } cases[] = {
      {R"({"mode": "Watch", "x": )" + just_past_the_limit + "}", WatchPolicy::watch()},
      {R"({"mode": "Watch", "x": )" + deep + "}", WatchPolicy::watch()},
      {R"({"x": )" + deep + R"(, "mode": "BlockAll"})", WatchPolicy::block_all()},
      {R"({"x": {"y": )" + deep + R"(}, "mode": "AllowOnly", "countries": ["DE"]})", WatchPolicy::allow_only({"DE"}, {})},
      {R"({"countries": )" + deep + R"(, "mode": "BlockAll", "asns": )" + deep + "}", WatchPolicy::block_all()},
      {R"({"mode": "Watch", "countries": )" + deep + "}", WatchPolicy::watch()},
  };
  for (const auto& c : cases) {
    auto b = parse_blocklist(in_entry(c.policy));
    ASSERT_TRUE(b) << c.policy.substr(0, 60) << ": " << b.error().text();
    EXPECT_EQ(b->watch[0].policy, c.expected) << c.policy.substr(0, 60);
  }
  // The lists of an AllowOnly policy are read into the record: there the limit holds.
  auto limited = parse_blocklist(in_entry(R"({"mode": "AllowOnly", "countries": )" + deep + "}"));
  // countries here is read into an AllowOnly record, so depth counts and parsing fails with the
  // limit error.
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message, "recursion limit exceeded");
}

TEST(WatchEntries, SnapshotSetsAndTimestamps) {
  auto b = parse_blocklist(
      R"({"watch": [{"id": 1, "path": "p", "snapshot": {"taken_at": "2026-03-01T14:30:05+02:00",)"
      R"( "remotes": ["2001:DB8::1", "10.0.0.9", "10.0.0.10", "10.0.0.9"], "ports": [443, 80, 443], "countries": ["b", "A"]}}]})");
  ASSERT_TRUE(b) << b.error().text();
  const AppSnapshot& s = *b->watch[0].snapshot;
  EXPECT_EQ(format_rfc3339(s.taken_at), "2026-03-01T12:30:05Z");
  // An absent learning_until reads as empty.
  EXPECT_FALSE(s.learning_until);  // learning has ended
  std::string compact;
  for (char ch : blocklist_to_json(*b))
    if (ch != ' ' && ch != '\n') compact += ch;
  EXPECT_NE(compact.find(R"("remotes":["10.0.0.9","10.0.0.10","2001:db8::1"])"), std::string::npos) << compact;
  EXPECT_NE(compact.find(R"("ports":[80,443])"), std::string::npos);
  EXPECT_NE(compact.find(R"("countries":["A","b"])"), std::string::npos);
  EXPECT_NE(compact.find(R"("taken_at":"2026-03-01T12:30:05Z")"), std::string::npos);
}

TEST(WatchEntries, IdRuleAndSnapshotStart) {
  std::uint64_t counter = 0;
  // The counter is raised and then returned, 0 giving 1. At the maximum it stays put and returns
  // the same value again, so later ids can repeat.
  EXPECT_EQ(take_next_watch_id(counter), 1u);
  EXPECT_EQ(counter, 1u);
  counter = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(take_next_watch_id(counter), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(counter, std::numeric_limits<std::uint64_t>::max());

  WatchEntry e = full_blocklist().watch[0];
  // learning_until is taken_at plus 600 seconds with the nanoseconds kept, and the full entry's
  // sets and its maximal connections_seen are reset.
  start_snapshot(e, UtcTime{2'000'000'000, 7});
  ASSERT_TRUE(e.snapshot);
  EXPECT_EQ(e.snapshot->taken_at, (UtcTime{2'000'000'000, 7}));
  EXPECT_EQ(e.snapshot->learning_until, (UtcTime{2'000'000'600, 7}));
  EXPECT_TRUE(e.snapshot->countries.empty() && e.snapshot->remotes.empty() && e.snapshot->ports.empty());
  EXPECT_EQ(e.snapshot->connections_seen, 0u);
}

class BlocklistSave : public TempDirTest {};

TEST_F(BlocklistSave, CreatesTheFolderAndWritesTheText) {
  // The "gone" folder does not exist yet; save_blocklist has to create it.
  auto path = dir_ / "gone" / "blocklist.json";
  ASSERT_TRUE(save_blocklist(path, full_blocklist()));
  EXPECT_EQ(read_file(path).value(), kFullBlocklist);
  // A second save replaces the whole text, leaving only the empty six-line form.
  ASSERT_TRUE(save_blocklist(path, Blocklist{}));
  EXPECT_EQ(read_file(path).value(), kEmptyBlocklist);
}

}  // namespace
}  // namespace hm
