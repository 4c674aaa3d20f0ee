/*
 * Brings paths into one form by lowering ASCII letters and turning slashes into backslashes, then
 * matches by prefix. A folder is matched first on the same volume, then with the drive letter or
 * device volume cut off. Watch entries match as folders or single files, and patterns match by
 * equality or a trailing-star prefix.
 */
#include "config/path_match.hpp"

#include "core/text.hpp"
#include "core/white_space.hpp"

namespace hm {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string comparable_path(std::string_view path) {
  std::string out = ascii_lower(path);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

bool path_within(std::string_view path, std::string_view folder) {
  if (folder.empty() || !path.starts_with(folder)) return false;
  // Only whole components match. With folder "c:\apps", "c:\apps2" fails because '2' is no
  // separator, while a folder that already ends in a separator needs no check of the next byte.
  return path.size() == folder.size() || is_separator(folder.back()) || is_separator(path[folder.size()]);
}

std::string folder_key(std::string_view path) {
  std::string key = comparable_path(trim_white_space(path));
  while (!key.empty() && key.back() == '\\') key.pop_back();
  return key;
}

std::string volume_relative_path(std::string_view path) {
  if (path.size() < 2) return std::string(path);
  if (is_ascii_letter(path[0]) && path[1] == ':') return std::string(path.substr(2));
  constexpr std::string_view device_prefix = "\\device\\";
  if (path.starts_with(device_prefix)) {
    // The volume name runs up to the next backslash, so "\device\harddiskvolume3\x.exe" gives
    // "\x.exe". "\device\x", with no further backslash, comes back whole.
    const auto next = path.find('\\', device_prefix.size());
    if (next != std::string_view::npos) return std::string(path.substr(next));
  }
  return std::string(path);
}

bool path_in_folder(std::string_view folder, std::string_view exe) {
  std::string folder_prefix = comparable_path(trim_white_space(folder));
  const std::string_view trimmed_exe = trim_white_space(exe);
  if (trimmed_exe.empty() || folder_prefix.empty()) return false;
  const std::string exe_path = comparable_path(trimmed_exe);
  // The appended separator keeps "c:\apps" from matching "c:\apps2\x.exe". It also leaves the
  // folder itself outside, since "c:\apps" does not start with "c:\apps\".
  if (folder_prefix.back() != '\\') folder_prefix.push_back('\\');
  if (exe_path.starts_with(folder_prefix)) return true;
  // This fallback matches across forms: "c:\apps\" and "\device\harddiskvolume3\apps\x.exe" both
  // reduce to a path starting "\apps\".
  const std::string relative_folder = volume_relative_path(folder_prefix);
  const std::string relative_exe = volume_relative_path(exe_path);
  return !relative_folder.empty() && !relative_exe.empty() && relative_exe.starts_with(relative_folder);
}

bool rule_names_folder(AppRuleKind kind, std::string_view path, const FileSystem& fs) {
  if (kind == AppRuleKind::Folder) return true;
  const std::string_view trimmed = trim_white_space(path);
  return trimmed.ends_with('/') || trimmed.ends_with('\\') || fs.is_directory(trimmed);
}

bool watch_entry_matches(const WatchEntry& entry, std::string_view exe, const FileSystem& fs) {
  return !exe.empty() && watch_entry_matches(entry, rule_names_folder(entry.kind, entry.path, fs), exe);
}

bool watch_entry_matches(const WatchEntry& entry, bool names_folder, std::string_view exe) {
  if (exe.empty()) return false;
  if (names_folder) return path_in_folder(entry.path, exe);
  // A single-file entry's path is compared untrimmed, first ignoring ASCII case, then by its
  // volume-relative form.
  if (ascii_iequals(entry.path, exe)) return true;
  const std::string entry_relative = volume_relative_path(comparable_path(entry.path));
  return !entry_relative.empty() && entry_relative == volume_relative_path(comparable_path(exe));
}

bool matches_any_pattern(std::span<const std::string> patterns, std::string_view text) {
  const std::string_view subject = trim_white_space(text);
  for (const std::string& raw : patterns) {
    const std::string_view pattern = trim_white_space(raw);
    if (pattern.empty()) continue;
    if (pattern.ends_with('*')) {
      // A lone "*" matches any text, even empty. Otherwise "foo*" matches "FooBar" by prefix
      // ignoring case, and a star anywhere but the end is compared as a plain character.
      if (pattern.size() == 1) return true;
      if (ascii_istarts_with(subject, pattern.substr(0, pattern.size() - 1))) return true;
    } else if (ascii_iequals(pattern, subject)) {
      return true;
    }
  }
  return false;
}

}  // namespace hm
