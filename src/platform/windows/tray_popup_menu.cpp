#include "platform/windows/tray_popup_menu.hpp"

#include <algorithm>

#include "platform/windows/shell_text.hpp"

namespace hm {

std::wstring menu_label(std::string_view label) {
  std::wstring wide = to_wide(label);
  std::wstring out;
  out.reserve(wide.size());
  for (wchar_t c : wide) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

void append_tray_menu_items(ShellCalls& calls, HMENU menu, const std::vector<TrayMenuItem>& items) {
  for (const TrayMenuItem& item : items) {
    if (item.kind == TrayMenuItem::Kind::Separator) {
      calls.append_menu(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED);
    calls.append_menu(menu, flags, static_cast<UINT_PTR>(item.id), menu_label(item.label).c_str());
  }
}

std::optional<int> choose_from_tray_menu(ShellCalls& calls, HWND owner, POINT at,
                                         const std::vector<TrayMenuItem>& items) {
  HMENU menu = calls.create_popup_menu();
  if (menu == nullptr) return std::nullopt;
  append_tray_menu_items(calls, menu, items);
  // Without the foreground the menu would not close when the user clicks elsewhere, and
  // without the empty message after it a second right click would open it only every other time.
  calls.set_foreground_window(owner);
  int chosen = calls.track_popup_menu(menu, TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, at.x, at.y, owner);
  calls.post_message(owner, WM_NULL, 0, 0);
  calls.destroy_menu(menu);
  if (chosen == 0) return std::nullopt;
  bool offered = std::any_of(items.begin(), items.end(), [&](const TrayMenuItem& item) {
    return item.kind == TrayMenuItem::Kind::Command && item.enabled && item.id == chosen;
  });
  if (!offered) return std::nullopt;
  return chosen;
}

}  // namespace hm
