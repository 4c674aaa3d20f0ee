/*
 * Scores an executable path from 0 to 5 by where it lies: user-writable and download folders raise
 * the score, a trusted publisher and Windows system folders lower it. Folder locations come from
 * environment variables read at each call and normalised like the executable path, so the two
 * compare directly.
 */
#include "baseline/alert_severity.hpp"

#include <algorithm>
#include <array>

#include "config/path_match.hpp"
#include "core/utf8.hpp"
#include "platform/environment.hpp"

namespace hm {

namespace {

bool in_user_folder(std::string_view p) {
  for (const char* name : {"LOCALAPPDATA", "APPDATA", "TEMP", "TMP"}) {
    const std::string dir = env_dir_lower(name);
    if (!dir.empty() && path_within(p, dir)) return true;
  }
  const std::string profile = env_dir_lower("USERPROFILE");
  if (!profile.empty() && path_within(p, profile + "\\downloads")) return true;
  // Any "downloads" component counts, wherever it lies, so d:\x\downloads\a.exe scores as a user
  // folder.
  return p.find("\\downloads\\") != std::string_view::npos;
}

bool in_system_folder(std::string_view p) {
  constexpr std::array<std::string_view, 3> kSystemFolders = {"\\system32\\", "\\syswow64\\", "\\winsxs\\"};
  const std::string windir = env_dir_lower("WINDIR");
  return std::ranges::any_of(kSystemFolders, [&](std::string_view folder) {
    // With WINDIR unset only the fixed c:\windows prefix is checked.
    return (!windir.empty() && p.starts_with(windir + std::string(folder))) ||
           p.starts_with("c:\\windows" + std::string(folder));
  });
}

}  // namespace

std::uint8_t alert_severity(std::string_view exe_path, bool trusted) {
  const std::string p = comparable_path(exe_path);
  int score = in_user_folder(p) ? 3 : 1;
  if (trusted) score -= 2;
  if (in_system_folder(p)) score -= 2;
  // Untrusted in APPDATA gives 3; trusted in system32 gives 1 - 2 - 2 = -3, clamped to 0.
  return static_cast<std::uint8_t>(std::clamp(score, 0, 5));
}

std::string env_dir_lower(const char* name) {
  const std::optional<std::string> value = environment_variable(name);
  // A value that changes under lossy decoding is not valid UTF-8 and is treated as unset, so no
  // folder matches it.
  if (!value || utf8_lossy(*value) != *value) return {};
  return comparable_path(*value);
}

}  // namespace hm
