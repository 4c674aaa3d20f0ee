#pragma once
// The icon's right-click menu as a Windows popup menu, built anew each time it opens.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray_host.hpp"
#include "platform/windows/shell_calls.hpp"

namespace hm {

// A label as AppendMenuW shows it literally: "&" would otherwise mark a mnemonic.
std::wstring menu_label(std::string_view label);

// Appends `items` to `menu` in order: commands by id (greyed when disabled), separators.
void append_tray_menu_items(ShellCalls& calls, HMENU menu, const std::vector<TrayMenuItem>& items);

// Shows `items` at `at`, owned by `owner`, and waits for the user. The id of the enabled
// command chosen, or none (dismissed, or no menu could be made).
std::optional<int> choose_from_tray_menu(ShellCalls& calls, HWND owner, POINT at,
                                         const std::vector<TrayMenuItem>& items);

}  // namespace hm
