/*
 * Passes the GUI thread's view of the rules to the WFP worker. Every command goes through one
 * sender, which drops it once exit is requested and keeps track of whether the installed filters
 * may lag behind the rules. The application lists are built from signer results, folder members
 * and frozen watch entries. They are hashed in lower case and sent only when that hash changes.
 */
#include "app/app_lists.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>

#include "config/path_match.hpp"
#include "core/siphash.hpp"
#include "core/text.hpp"

namespace hm {

void send_wfp_command(FirewallApp& app, WfpCommand command) {
  // During exit nothing is sent and apply_pending is left as it was.
  if (app.exit_requested) return;
  // Every command but Clear and Pause makes the worker install the whole rule set again; after
  // Clear the engine no longer reflects it until then (Pause has its own way back).
  if (std::holds_alternative<WfpCommand::Clear>(command.command)) {
    app.apply_pending = true;
  } else if (!std::holds_alternative<WfpCommand::Pause>(command.command)) {
    app.apply_pending = false;
  }
  (void)app.wfp.commands.send(std::move(command));
}

void request_apply(FirewallApp& app) {
  const bool allowlist = config_snapshot(*app.settings).allowlist_mode;
  RuleSet rules{blocklist_snapshot(*app.settings), app.tables, allowlist};
  send_wfp_command(app, WfpCommand{std::move(rules)});
}

namespace {

// A watch entry blocks everything outside its snapshot once that snapshot has finished learning.
bool is_frozen(const WatchEntry& entry, UtcTime now) {
  // A snapshot without learning_until counts as learned at once; one learning until T freezes from
  // T on, so now == T already freezes.
  return entry.policy.mode == WatchPolicy::Mode::Watch && entry.auto_block_deviations &&
         entry.snapshot && (!entry.snapshot->learning_until || *entry.snapshot->learning_until <= now);
}

std::vector<std::string> entry_executables(const WatchEntry& entry, const FirewallApp& app) {
  // A non-folder entry stands for its own path; a folder entry stands for the members found for
  // its key, and for none while they are unknown.
  if (!rule_names_folder(entry.kind, entry.path, *app.platform.fs)) return {entry.path};
  auto members = app.folder_rules.folder_members.find(folder_key(entry.path));
  if (members == app.folder_rules.folder_members.end()) return {};
  return members->second;
}

// Ordering and uniqueness are exact-case, so two paths that differ only in case both stay.
void sort_unique(std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

void feed_path(SipHash13& h, const std::string& path) {
  // Lowering makes the hash blind to ASCII case; the 0 byte ends each path, so the lists "ab","c"
  // and "a","bc" feed different bytes.
  h.update(ascii_lower(path));
  h.update_u8(0);
}

// 0xff ends each list, so moving the last path of one list to the start of the next changes what
// is fed.
void feed_separator(SipHash13& h) { h.update_u8(0xff); }

void feed_address(SipHash13& h, const IpAddr& addr) {
  // The family byte comes first, then only that family's bytes: 4 for v4, 16 for v6.
  h.update_u8(addr.is_v4() ? 4 : 6);
  h.update(std::string_view(reinterpret_cast<const char*>(addr.bytes.data()), addr.is_v4() ? 4 : 16));
}

}  // namespace

AppLists derive_app_lists(const FirewallApp& app) {
  AppLists lists;
  const Config config = config_snapshot(*app.settings);
  for (const auto& [exe, info] : app.folder_rules.exe_signers) {
    if (info.status.kind != SignerStatus::Kind::Signed) continue;
    if (matches_any_pattern(config.trusted_publishers, info.status.text)) lists.trusted_publisher_apps.push_back(exe);
    if (matches_any_pattern(config.blocked_publishers, info.status.text)) lists.blocked_publisher_apps.push_back(exe);
  }
  sort_unique(lists.trusted_publisher_apps);
  sort_unique(lists.blocked_publisher_apps);
  lists.folder_members = app.folder_rules.folder_members;

  const Blocklist rules = blocklist_snapshot(*app.settings);
  const UtcTime now = app.platform.utc_clock();
  // Repeats are dropped by lower-cased path; the first spelling met is kept, in the order of the
  // blocklist's entries.
  std::unordered_set<std::string> frozen_seen;
  for (const WatchEntry& entry : rules.watch) {
    if (!is_frozen(entry, now)) continue;
    for (std::string& exe : entry_executables(entry, app))
      if (frozen_seen.insert(ascii_lower(exe)).second) lists.frozen_watch_apps.push_back(std::move(exe));
  }
  // One permit per executable and snapshot address, with repeats dropped on the lower-cased path
  // joined to the address text by a newline.
  std::unordered_set<std::string> permit_seen;
  for (const WatchEntry& entry : rules.watch) {
    if (!is_frozen(entry, now)) continue;
    for (const std::string& exe : entry_executables(entry, app)) {
      const std::string lower = ascii_lower(exe);
      for (const IpAddr& remote : entry.snapshot->remotes)
        if (permit_seen.insert(lower + '\n' + to_string(remote)).second)
          lists.snapshot_permits.push_back(SnapshotPermit{exe, remote});
    }
  }
  return lists;
}

std::uint64_t app_lists_fingerprint(const AppLists& lists) {
  SipHash13 h;
  for (const auto& path : lists.trusted_publisher_apps) feed_path(h, path);
  feed_separator(h);
  for (const auto& path : lists.blocked_publisher_apps) feed_path(h, path);
  feed_separator(h);
  for (const auto& [key, members] : lists.folder_members) {
    feed_path(h, key);
    for (const auto& path : members) feed_path(h, path);
    // 0xfe ends each folder's members, so a member cannot pass for the next folder's key.
    h.update_u8(0xfe);
  }
  feed_separator(h);
  for (const auto& path : lists.frozen_watch_apps) feed_path(h, path);
  feed_separator(h);
  for (const auto& permit : lists.snapshot_permits) {
    feed_path(h, permit.exe_path);
    feed_address(h, permit.remote);
  }
  return h.finish();
}

void sync_app_lists(FirewallApp& app) {
  AppLists lists = derive_app_lists(app);
  const std::uint64_t fingerprint = app_lists_fingerprint(lists);
  if (fingerprint == app.app_lists_fingerprint) return;
  app.app_lists_fingerprint = fingerprint;
  std::set<std::string> trusted;
  // The engines get lower-cased paths, while the worker's lists keep each path's found spelling.
  for (const std::string& exe : lists.trusted_publisher_apps) trusted.insert(ascii_lower(exe));
  set_trusted_exes(*app.alert_engine, trusted);
  // trusted is moved only into the last call, after the alert engine has already been given it.
  set_trusted_exes(*app.watch_engine, std::move(trusted));
  // Since this command is neither Clear nor Pause, send_wfp_command sets apply_pending to false
  // when it sends it.
  send_wfp_command(app, WfpCommand{WfpCommand::SetAppLists{std::move(lists)}});
}

}  // namespace hm
