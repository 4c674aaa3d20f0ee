#pragma once
// Folder rules: blocked applications and watch entries that name a folder and so cover every
// executable under it. The application keeps, per folder, the executables known to lie there:
// those found by walking the folder and those seen in traffic.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/blocklist.hpp"
#include "config/folder_match_log.hpp"
#include "config/learned_state.hpp"
#include "platform/file_system.hpp"

namespace hm {

// Owned by the application object and used by the GUI thread only.
struct FolderRuleState {
  // folder_key of a folder rule's path -> its executables, in the order they were added.
  std::map<std::string, std::vector<std::string>> folder_members;
  // Keys whose last walk stopped at FOLDER_SCAN_MAX_FILES.
  std::set<std::string> capped_folders;
  // Executable path exactly as seen in traffic -> its last code-signing result.
  std::unordered_map<std::string, SignerInfo> exe_signers;
};

// The cached signer result of an executable, or nothing (a check is then asked for).
using SignerLookup = std::function<std::optional<SignerInfo>(std::string_view exe)>;

// The paths, as stored, of the folder rules: first blocked applications, then watch entries, in
// list order. An item counts when its kind is Folder, its trimmed path ends in a slash, or its
// trimmed path names an existing directory (asked only in that last case).
std::vector<std::string> folder_rule_paths(const Blocklist& rules, const FileSystem& fs);

// Rebuilds the member lists and the capped set from fresh walks of every folder rule of
// `rules` (a snapshot of the rule set). Rules sharing a folder_key share one list: the later wins.
void rescan_folder_rules(FolderRuleState& state, const Blocklist& rules, const FileSystem& fs);

// Walks every folder rule of `rules` again: adds each executable its member list does not know
// yet in any ASCII case (logging each) and forgets each member that is gone from the disk.
// True when any was added or forgotten.
bool refresh_folder_rules(FolderRuleState& state, const Blocklist& rules, const FileSystem& fs,
                          const FolderMatchLog& log);

// Records an executable seen in traffic: appended (and logged) under every folder rule that
// covers it and does not know it yet in any ASCII case, unless it is gone from the disk, and
// its signer result noted. True when anything changed that the derived application lists
// depend on.
bool track_seen_exe(FolderRuleState& state, const Blocklist& rules, std::string_view exe, const FileSystem& fs,
                    const FolderMatchLog& log, const SignerLookup& lookup_signer);
// The same with the folder rules' paths (`folder_rule_paths`) read once for many executables.
bool track_seen_exe(FolderRuleState& state, std::span<const std::string> folder_rules, std::string_view exe,
                    const FileSystem& fs, const FolderMatchLog& log, const SignerLookup& lookup_signer);

}  // namespace hm
