#pragma once
// The 0-to-5 score of an alert, from where its executable lies and whether its publisher is
// trusted. Shared by baseline alerts and watch deviations.
#include <cstdint>
#include <string>
#include <string_view>

namespace hm {

// 3 for an executable in a user-writable or download folder (LOCALAPPDATA, APPDATA, TEMP,
// TMP, the profile's Downloads, any "downloads" folder), else 1; minus 2 when trusted, minus
// 2 in a Windows system folder; never below 0. Folders are compared by whole path components
// ("/" and "\" alike, ASCII case ignored). The environment is read at every call.
std::uint8_t alert_severity(std::string_view exe_path, bool trusted);

// The variable's value with "/" turned into "\" and ASCII letters lowered; empty when it is
// unset or not valid UTF-8. On Windows every character of the value is kept, whatever the ANSI
// code page.
std::string env_dir_lower(const char* name);

}  // namespace hm
