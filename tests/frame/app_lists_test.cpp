// What the application hands the WFP worker: the rule set, and the lists only it can derive.
#include <gtest/gtest.h>

#include "../support/app_fixture.hpp"
#include "app/app_lists.hpp"
#include "config/path_match.hpp"
#include "config/watch_entry.hpp"

namespace hm {
namespace {

using AppLists_ = test::AppFixture;

// The optional from parse_ip is dereferenced without a check, so every text passed here must be a
// valid address.
IpAddr ip(std::string_view text) { return *parse_ip(text); }

// Builds an entry that counts as frozen once its learning ends: Watch policy,
// auto_block_deviations on, and a snapshot of the given remotes. With no learning_until the
// snapshot is not learning at all.
WatchEntry frozen_watch(std::uint64_t id, std::string path, std::vector<std::string_view> remotes,
                        std::optional<UtcTime> learning_until = std::nullopt) {
  WatchEntry e;
  e.id = id;
  e.path = std::move(path);
  e.policy = WatchPolicy::watch();
  e.auto_block_deviations = true;
  AppSnapshot snapshot;
  for (auto r : remotes) snapshot.remotes.insert(ip(r));
  snapshot.learning_until = learning_until;
  e.snapshot = snapshot;
  return e;
}

// One request_apply should put exactly one Apply on the queue. It carries the blocked countries,
// the allowlist flag and the app's own tables; shared pointers compare by address, so this is the
// very same table object.
TEST_F(AppLists_, RequestApplySendsACopyOfTheRulesWithTheAllowlistFlag) {
  toggle_country_block(*app.settings, "DE");
  update_config(*app.settings, [](Config& c) { c.allowlist_mode = true; });
  request_apply(app);
  auto applies = sent_commands_of<WfpCommand::Apply>();
  ASSERT_EQ(applies.size(), 1u);
  EXPECT_EQ(applies[0].blocklist.countries, std::vector<std::string>{"DE"});
  EXPECT_TRUE(applies[0].allowlist);
  EXPECT_EQ(applies[0].tables, app.tables);
}

// "Acme*" matches both "Acme Corp" and "Acme Bad Corp", and "Evil" matches the signer "evil"
// despite the case. The unsigned file is skipped, and so is the one whose status is an error even
// though its text is "Acme". /opt/a lands in both lists, and the paths come out sorted.
TEST_F(AppLists_, PublisherListsAreSortedWithoutRepeatsAndOnlySignedExecutablesCount) {
  update_config(*app.settings, [](Config& c) {
    c.trusted_publishers = {"Acme*"};
    c.blocked_publishers = {"Acme Bad Corp", "Evil"};
  });
  auto& signers = app.folder_rules.exe_signers;
  signers["/opt/b"] = SignerInfo{SignerStatus::signed_by("Acme Corp")};
  signers["/opt/a"] = SignerInfo{SignerStatus::signed_by("Acme Bad Corp")};
  signers["/opt/c"] = SignerInfo{SignerStatus::signed_by("evil")};
  signers["/opt/d"] = SignerInfo{SignerStatus::unsigned_file()};
  signers["/opt/e"] = SignerInfo{SignerStatus::error("Acme")};
  const AppLists lists = derive_app_lists(app);
  EXPECT_EQ(lists.trusted_publisher_apps, (std::vector<std::string>{"/opt/a", "/opt/b"}));
  EXPECT_EQ(lists.blocked_publisher_apps, (std::vector<std::string>{"/opt/a", "/opt/c"}));
}

TEST_F(AppLists_, FrozenWatchEntriesAndTheirPermits) {
  const UtcTime now = utc.now();
  update_blocklist(*app.settings, [&](Blocklist& b) {
    b.watch.push_back(frozen_watch(1, "/opt/App", {"9.9.9.9", "1.1.1.1"}));
    b.watch.push_back(frozen_watch(2, "/opt/app", {"1.1.1.1", "8.8.8.8"}));
    b.watch.push_back(frozen_watch(3, "/opt/learning", {"7.7.7.7"}, add_seconds(now, 60)));
    b.watch.push_back(frozen_watch(4, "/opt/just-done", {"6.6.6.6"}, now));
    WatchEntry not_auto = frozen_watch(5, "/opt/manual", {"5.5.5.5"});
    not_auto.auto_block_deviations = false;
    b.watch.push_back(not_auto);
    WatchEntry folder = frozen_watch(6, dir.path().string(), {"4.4.4.4"});
    folder.kind = AppRuleKind::Folder;
    b.watch.push_back(folder);
  });
  // The folder entry is resolved through folder_members under its folder_key, so without this
  // member it would yield no app and no permit.
  app.folder_rules.folder_members[folder_key(dir.path().string())] = {"/x/one"};

  const AppLists lists = derive_app_lists(app);
  EXPECT_EQ(lists.frozen_watch_apps, (std::vector<std::string>{"/opt/App", "/opt/just-done", "/x/one"}));
  std::vector<std::string> permits;
  for (const auto& p : lists.snapshot_permits) permits.push_back(p.exe_path + " " + to_string(p.remote));
  EXPECT_EQ(permits, (std::vector<std::string>{"/opt/App 1.1.1.1", "/opt/App 9.9.9.9", "/opt/app 8.8.8.8",
                                               "/opt/just-done 6.6.6.6", "/x/one 4.4.4.4"}));

  // A minute after its learning ends, the learning entry is frozen too.
  utc.advance_seconds(61);
  // Once now passes learning_until, entry 3 joins the three frozen apps: 3 + 1 = 4.
  EXPECT_EQ(derive_app_lists(app).frozen_watch_apps.size(), 4u);
}

// The second sync_app_lists finds the lists unchanged and sends nothing, which is why two calls
// leave one SetAppLists.
TEST_F(AppLists_, ListsAreSentOnlyWhenTheyChangeBeyondLetterCase) {
  update_config(*app.settings, [](Config& c) { c.trusted_publishers = {"Acme"}; });
  app.folder_rules.exe_signers["/opt/Tool"] = SignerInfo{SignerStatus::signed_by("Acme")};
  sync_app_lists(app);
  sync_app_lists(app);
  auto sent = sent_commands_of<WfpCommand::SetAppLists>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].lists.trusted_publisher_apps, std::vector<std::string>{"/opt/Tool"});

  app.folder_rules.exe_signers.clear();
  // "/OPT/tool" differs from "/opt/Tool" only in case, so the derived lists count as unchanged and
  // nothing is sent.
  app.folder_rules.exe_signers["/OPT/tool"] = SignerInfo{SignerStatus::signed_by("Acme")};
  sync_app_lists(app);
  EXPECT_TRUE(sent_commands().empty());

  // A new path is a real change, so exactly one more SetAppLists goes out.
  app.folder_rules.exe_signers["/opt/other"] = SignerInfo{SignerStatus::signed_by("Acme")};
  sync_app_lists(app);
  EXPECT_EQ(sent_commands_of<WfpCommand::SetAppLists>().size(), 1u);
}

}  // namespace
}  // namespace hm
