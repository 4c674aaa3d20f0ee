#include "config/folder_rules.hpp"

#include <algorithm>

#include "config/folder_scan.hpp"
#include "config/path_match.hpp"
#include "core/text.hpp"

namespace hm {

namespace {

// Whether a new result for the same executable changes what the publisher rules see; the
// file stamp does not.
bool same_signer_status(const SignerStatus& a, const SignerStatus& b) {
  if (a.kind != b.kind) return false;
  const bool carries_text = a.kind == SignerStatus::Kind::Signed || a.kind == SignerStatus::Kind::Error;
  return !carries_text || a.text == b.text;
}

bool contains_ignoring_ascii_case(const std::vector<std::string>& paths, std::string_view path) {
  return std::ranges::any_of(paths, [&](const std::string& known) { return ascii_iequals(known, path); });
}

}  // namespace

std::vector<std::string> folder_rule_paths(const Blocklist& rules, const FileSystem& fs) {
  std::vector<std::string> paths;
  for (const AppBlock& app : rules.blocked_apps)
    if (rule_names_folder(app.kind, app.exe_path, fs)) paths.push_back(app.exe_path);
  for (const WatchEntry& entry : rules.watch)
    if (rule_names_folder(entry.kind, entry.path, fs)) paths.push_back(entry.path);
  return paths;
}

void rescan_folder_rules(FolderRuleState& state, const Blocklist& rules, const FileSystem& fs) {
  std::map<std::string, std::vector<std::string>> members;
  std::set<std::string> capped;
  for (const std::string& folder : folder_rule_paths(rules, fs)) {
    std::string key = folder_key(folder);
    FolderScan scan = scan_folder_exes(fs, folder);
    if (scan.capped) capped.insert(key);
    members[std::move(key)] = std::move(scan.exes);
  }
  state.folder_members = std::move(members);
  state.capped_folders = std::move(capped);
}

bool refresh_folder_rules(FolderRuleState& state, const Blocklist& rules, const FileSystem& fs,
                          const FolderMatchLog& log) {
  std::vector<std::pair<std::string, std::string>> found;  // (folder as written, executable)
  bool forgot = false;
  for (const std::string& folder : folder_rule_paths(rules, fs)) {
    std::string key = folder_key(folder);
    FolderScan scan = scan_folder_exes(fs, folder);
    if (scan.capped) state.capped_folders.insert(key);
    std::vector<std::string>& members = state.folder_members[std::move(key)];
    // A member the walk did not meet may lie beyond its reach; only one that is gone from the
    // disk is forgotten. Kept, a folder whose programs come and go would list every program it
    // ever held, and every apply would try each of them again.
    forgot |= std::erase_if(members, [&](const std::string& exe) {
      return !std::ranges::binary_search(scan.exes, exe) && fs.is_missing(exe);
    }) > 0;
    for (std::string& exe : scan.exes) {
      if (contains_ignoring_ascii_case(members, exe)) continue;
      found.emplace_back(folder, exe);
      members.push_back(std::move(exe));
    }
  }
  for (const auto& [folder, exe] : found) log_folder_rule_match(log, folder, exe);
  return forgot || !found.empty();
}

bool track_seen_exe(FolderRuleState& state, const Blocklist& rules, std::string_view exe, const FileSystem& fs,
                    const FolderMatchLog& log, const SignerLookup& lookup_signer) {
  if (exe.empty()) return false;
  return track_seen_exe(state, folder_rule_paths(rules, fs), exe, fs, log, lookup_signer);
}

bool track_seen_exe(FolderRuleState& state, std::span<const std::string> folder_rules, std::string_view exe,
                    const FileSystem& fs, const FolderMatchLog& log, const SignerLookup& lookup_signer) {
  if (exe.empty()) return false;
  bool changed = false;
  std::optional<bool> missing;  // asked once, and only when the path would become a member
  for (const std::string& folder : folder_rules) {
    if (!path_in_folder(folder, exe)) continue;
    std::vector<std::string>& members = state.folder_members[folder_key(folder)];
    if (contains_ignoring_ascii_case(members, exe)) continue;
    // A program run from a file that has since gone (replaced by an update, say) cannot be
    // filtered by its path; the refresh would forget it again at once.
    if (!missing) missing = fs.is_missing(exe);
    if (*missing) continue;
    members.emplace_back(exe);
    log_folder_rule_match(log, folder, exe);
    changed = true;
  }
  std::optional<SignerInfo> signer = lookup_signer(exe);
  if (!signer) return changed;
  auto [it, inserted] = state.exe_signers.try_emplace(std::string(exe), *signer);
  if (inserted) return true;
  if (!same_signer_status(it->second.status, signer->status)) changed = true;
  it->second = std::move(*signer);
  return changed;
}

}  // namespace hm
