/*
 * Lists the displays by having the enumeration call run add_display once per monitor. Each run
 * reads that monitor's info and effective DPI through the DisplayCalls table and appends a
 * RawDisplay to the Enumeration passed as the LPARAM. displays() keeps that Enumeration on its
 * stack, so the pointer is valid only during the enumeration call.
 */
#include "platform/windows/windows_display_list.hpp"

#include "platform/windows/wide_text.hpp"

namespace hm {

namespace {

constexpr UINT DEFAULT_DPI = USER_DEFAULT_SCREEN_DPI;

ScreenRect screen_rect(const RECT& rect) { return {rect.left, rect.top, rect.right, rect.bottom}; }

struct Enumeration {
  const DisplayCalls* calls;
  std::vector<RawDisplay> displays;
};

BOOL CALLBACK add_display(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  auto& enumeration = *reinterpret_cast<Enumeration*>(data);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  // A display that cannot be read is left out; the others are still listed.
  if (!enumeration.calls->get_monitor_info(monitor, &info)) return TRUE;
  RawDisplay display;
  display.device_name = device_name_from_field({info.szDevice, CCHDEVICENAME});
  display.work = screen_rect(info.rcWork);
  display.bounds = screen_rect(info.rcMonitor);
  display.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  UINT dpi_x = 0, dpi_y = 0;
  // The scale is set only when the DPI call succeeds with a nonzero x value, e.g. 144 dpi gives
  // 144 / 96 = 1.5; otherwise RawDisplay keeps its own value.
  if (SUCCEEDED(enumeration.calls->get_dpi_for_monitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)) && dpi_x > 0)
    display.scale = static_cast<float>(dpi_x) / DEFAULT_DPI;
  enumeration.displays.push_back(std::move(display));
  return TRUE;
}

}  // namespace

static_assert(sizeof(MONITORINFOEXW) == 104);

DisplayCalls system_display_calls() { return {&EnumDisplayMonitors, &GetMonitorInfoW, &GetDpiForMonitor}; }

WindowsDisplayList::WindowsDisplayList(DisplayCalls calls) : calls_(calls) {}

std::vector<RawDisplay> WindowsDisplayList::displays() {
  Enumeration enumeration{&calls_, {}};
  // A failed enumeration keeps the displays it reached.
  calls_.enum_display_monitors(nullptr, nullptr, &add_display, reinterpret_cast<LPARAM>(&enumeration));
  return std::move(enumeration.displays);
}

std::string device_name_from_field(std::wstring_view field) {
  // Without a NUL, find gives npos and substr keeps the whole clipped field.
  if (field.size() > CCHDEVICENAME) field = field.substr(0, CCHDEVICENAME);
  return from_wide(field.substr(0, field.find(L'\0')));
}

}  // namespace hm
