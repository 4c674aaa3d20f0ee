// The Processes tab's groups and what the rules say about each executable.
#include <gtest/gtest.h>

#include "app/process_groups.hpp"
#include "platform/linux/file_system.hpp"
#include "../support/temp_dir.hpp"

namespace hm {
namespace {

// Builds a connection with only the fields that grouping and the rules read. Each test gives every
// connection its own port.
Connection conn(std::string name, std::string exe, std::optional<std::string> country, std::uint16_t port) {
  Connection c;
  c.process_name = std::move(name);
  c.exe_path = std::move(exe);
  c.remote_addr = *parse_ip("9.9.9.9");
  c.remote_port = port;
  c.country = std::move(country);
  return c;
}

ConnectionTable table_of(std::initializer_list<Connection> conns) {
  ConnectionTable t;
  for (const Connection& c : conns) t.emplace(conn_key(c), c);
  return t;
}

// Group names sort by raw bytes, so B.exe comes before a.exe and b.exe, and names that differ only
// in case make separate groups.
TEST(ProcessGroups, OneGroupPerNameCountedByCountryInByteOrder) {
  const ConnectionTable table = table_of({conn("b.exe", "C:\\b.exe", "US", 1), conn("b.exe", "", "US", 2),
                                          conn("b.exe", "C:\\b.exe", "DE", 3), conn("b.exe", "C:\\b.exe", {}, 4),
                                          conn("a.exe", "", "FR", 5), conn("B.exe", "C:\\B2.exe", "DE", 6)});
  const ProcessGroups groups = group_processes(table, std::nullopt);
  std::vector<std::string> names;
  for (const auto& [name, group] : groups) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"B.exe", "a.exe", "b.exe"}));
  const ProcessGroup& b = groups.at("b.exe");
  EXPECT_EQ(b.exe_path, "C:\\b.exe");  // the first path met that is not empty
  // All four b.exe connections count, including the one with an empty path.
  EXPECT_EQ(group_total(b), 4u);
  const std::vector<std::pair<const std::string, std::uint32_t>> counts(b.country_counts.begin(), b.country_counts.end());
  // A missing country is counted under ?, and the counts come in key order.
  EXPECT_EQ(counts, (std::vector<std::pair<const std::string, std::uint32_t>>{{"?", 1}, {"DE", 1}, {"US", 2}}));
  EXPECT_EQ(groups.at("a.exe").exe_path, "");
}

TEST(ProcessGroups, ASelectedCountryKeepsTheGroupsTalkingToIt) {
  const ConnectionTable table = table_of({conn("a.exe", "C:\\a.exe", "US", 1), conn("b.exe", "C:\\b.exe", "DE", 2),
                                          conn("b.exe", "C:\\b.exe", "DE", 3), conn("c.exe", "C:\\c.exe", {}, 4)});
  // The selection de matches DE whatever the case and keeps only groups with a connection there.
  // Only b.exe, with its two DE connections, qualifies.
  const ProcessGroups groups = group_processes(table, "de");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(group_count_for(groups.at("b.exe"), "de"), 2u);
  // A country the group never reached counts 0.
  EXPECT_EQ(group_count_for(groups.at("b.exe"), "US"), 0u);
}

TEST(ProcessRules, ButtonStatesCompareWholePathsIgnoringAsciiCase) {
  Blocklist rules;
  rules.allowed_apps = {"C:\\OK\\ok.exe"};
  rules.blocked_apps = {{"C:\\Bad\\bad.exe", {}, {}, AppRuleKind::Exe}, {"C:\\Folder", {}, {}, AppRuleKind::Folder}};
  rules.watch.resize(2);
  rules.watch[0].path = "c:\\watched.exe";
  rules.watch[1].path = "c:\\only.exe";
  rules.watch[1].policy = WatchPolicy::allow_only({"US"}, {});
  struct Case {
    const char* exe;
    bool allowed, blocked, watching;
  };
  // Each case reads as exe, allowed, blocked, watching. Paths match whole and ignore ASCII case, a
  // folder rule leaves the buttons off, and a watch with an allow-only policy counts as blocked as
  // well as watching.
  const Case cases[] = {
      {"c:\\ok\\OK.EXE", true, false, false},       {"c:\\bad\\BAD.exe", false, true, false},
      {"C:\\Folder\\x.exe", false, false, false},   // no folder matching for the buttons
      {"C:\\WATCHED.exe", false, false, true},      {"C:\\Only.exe", false, true, true},
      {"C:\\OK\\ok.exe2", false, false, false},
  };
  for (const Case& c : cases) {
    const ProcessRuleState s = process_rule_state(rules, c.exe);
    EXPECT_EQ(s.allowed, c.allowed) << c.exe;
    EXPECT_EQ(s.blocked, c.blocked) << c.exe;
    EXPECT_EQ(s.watching, c.watching) << c.exe;
  }
}

TEST(ProcessRules, BlockReasonsInTheirOrder) {
  test::TempDir dir;
  const LinuxFileSystem fs;
  // There are three app rules: an exact path, one ending in a separator, and the temporary
  // directory with no separator, which still acts as a folder rule because the file system finds a
  // directory there.
  Blocklist rules;
  rules.blocked_apps = {{"C:\\Bad\\bad.exe", {}, {}, AppRuleKind::Exe},
                        {"C:\\Tools\\", {}, {}, AppRuleKind::Exe},  // a folder by its trailing separator
                        {dir.path().string(), {}, {}, AppRuleKind::Exe}};
  Config config;
  // The publisher pattern ends in *, so Evil Corp matches it.
  config.blocked_publishers = {"Evil*"};
  std::unordered_map<std::string, SignerInfo> signers = {
      {"C:\\Signed\\evil.exe", SignerInfo{SignerStatus::signed_by("Evil Corp")}},
      {"C:\\Signed\\good.exe", SignerInfo{SignerStatus::signed_by("Good Corp")}},
      {"C:\\Tools\\evil.exe", SignerInfo{SignerStatus::signed_by("Evil Corp")}}};
  // Only the first alert is marked Blocked. The second keeps its default status and gives no
  // reason.
  std::vector<Alert> alerts(2);
  alerts[0].exe_path = "c:\\learned\\app.exe";
  alerts[0].status = AlertStatus::Blocked;
  alerts[1].exe_path = "C:\\Open\\app.exe";

  auto reason = [&](const std::string& exe) { return block_reason(rules, config, signers, alerts, exe, fs); };
  EXPECT_EQ(reason("c:\\BAD\\bad.exe"), "app rule");
  EXPECT_EQ(reason("C:\\Tools\\evil.exe"), "folder rule: C:\\Tools\\");  // the rule list comes first
  EXPECT_EQ(reason(dir.path().string() + "/tool"), "folder rule: " + dir.path().string());
  EXPECT_EQ(reason("C:\\Signed\\evil.exe"), "blocked publisher: Evil Corp");
  EXPECT_EQ(reason("c:\\signed\\evil.exe"), std::nullopt);  // signer results are kept by the exact path
  EXPECT_EQ(reason("C:\\Signed\\good.exe"), std::nullopt);
  // Alert paths match ignoring case, unlike signer results.
  EXPECT_EQ(reason("C:\\Learned\\App.exe"), "baseline alert");
  EXPECT_EQ(reason("C:\\Open\\app.exe"), std::nullopt);
}

TEST(ProcessRules, SignerTexts) {
  // A missing signer result reads as still checking. Each status has its own text, and an error
  // carries its message.
  EXPECT_EQ(signer_text(std::nullopt), "signer: checking…");
  EXPECT_EQ(signer_text(SignerInfo{SignerStatus::signed_by("Acme")}), "signed: Acme");
  EXPECT_EQ(signer_text(SignerInfo{SignerStatus::unsigned_file()}), "unsigned");
  EXPECT_EQ(signer_text(SignerInfo{SignerStatus::invalid()}), "invalid signature");
  EXPECT_EQ(signer_text(SignerInfo{SignerStatus::error("not a file")}), "signer error: not a file");
}

}  // namespace
}  // namespace hm
