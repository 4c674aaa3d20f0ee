#pragma once
// How executable paths are matched against folder, watch and publisher rules. Paths come in
// drive-letter form ("C:\...") or NT device form ("\Device\HarddiskVolume3\..."), in any mix of
// letter case and slash direction; comparisons are on UTF-8 bytes with ASCII-only case folding.
#include <span>
#include <string>
#include <string_view>

#include "config/watch_entry.hpp"
#include "platform/file_system.hpp"

namespace hm {

// Every "/" turned into "\" and ASCII letters lowered: the form path comparisons use.
std::string comparable_path(std::string_view path);

// True when `path` is `folder` or lies below it, whole components compared byte for byte:
// "c:\apps" covers "c:\apps" and "c:\apps\x.exe" but not "c:\apps2\x.exe". Either slash
// separates components. An empty folder covers nothing.
bool path_within(std::string_view path, std::string_view folder);

// The path trimmed of Unicode white space, every "/" turned into "\", ASCII lower case, and
// every "\" at the end removed. May be empty.
std::string folder_key(std::string_view path);

// The path without its volume part: "c:" or "\device\<volume>" is cut off, so the same file
// gives the same text in both forms and on every volume. Expects ASCII lower case and
// backslashes; anything else comes back unchanged.
std::string volume_relative_path(std::string_view path);

// True when the executable lies below the folder, either on the same volume or on any volume
// when compared without the volume parts. The folder itself is not inside itself.
bool path_in_folder(std::string_view folder, std::string_view exe);

// True when a rule's path names a folder: its kind is Folder, or its trimmed path ends in a
// slash or names an existing directory (the file system is asked only in that last case).
bool rule_names_folder(AppRuleKind kind, std::string_view path, const FileSystem& fs);

// True when the watch entry covers the executable: as a folder when it names one, else the same
// path ignoring ASCII case, or the same path from the volume root on any volume.
bool watch_entry_matches(const WatchEntry& entry, std::string_view exe, const FileSystem& fs);

// The same, with whether the entry names a folder (`rule_names_folder`) already decided: for
// callers that match many executables against one entry without asking the file system each time.
bool watch_entry_matches(const WatchEntry& entry, bool names_folder, std::string_view exe);

// True when at least one pattern matches the text: equal ignoring ASCII case, or, for a pattern
// ending in one "*", the text starts with the rest ignoring ASCII case ("*" alone matches
// everything). Patterns and text are trimmed; empty patterns are skipped.
bool matches_any_pattern(std::span<const std::string> patterns, std::string_view text);

}  // namespace hm
