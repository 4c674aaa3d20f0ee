#pragma once
// The displays as user32 enumerates them, with their work areas and the scale the desktop asks
// for on each.
#include <windows.h>

#include <shellscalingapi.h>

#include <string>
#include <string_view>

#include "platform/display_list.hpp"

namespace hm {

// The user32 and shcore calls, so a test can play several displays, some unreadable.
struct DisplayCalls {
  BOOL(WINAPI* enum_display_monitors)(HDC dc, LPCRECT clip, MONITORENUMPROC callback, LPARAM data);
  BOOL(WINAPI* get_monitor_info)(HMONITOR monitor, LPMONITORINFO info);
  // GetDpiForMonitor: the effective dots per inch, 96 at 100 %.
  HRESULT(WINAPI* get_dpi_for_monitor)(HMONITOR monitor, MONITOR_DPI_TYPE dpi_type, UINT* dpi_x, UINT* dpi_y);
};

DisplayCalls system_display_calls();

class WindowsDisplayList final : public DisplayList {
 public:
  explicit WindowsDisplayList(DisplayCalls calls = system_display_calls());
  std::vector<RawDisplay> displays() override;

 private:
  DisplayCalls calls_;
};

// A device name field (WCHAR[32], ended by its first NUL or by its size) as UTF-8.
std::string device_name_from_field(std::wstring_view field);

}  // namespace hm
