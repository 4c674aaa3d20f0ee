/*
 * Checks WindowsDisplayList against scripted versions of the monitor enumeration, monitor info and
 * per-monitor DPI calls, and then against the machine's own displays. The three fakes read the
 * shared scripted vector and record what they were asked in info_sizes and dpi_types_seen, so a
 * test must fill scripted before it builds the list. A separate test drives
 * device_name_from_field, which turns a fixed-width wide device-name field into UTF-8.
 */
#include "platform/windows/windows_display_list.hpp"

#include <gtest/gtest.h>

#include <map>

namespace hm {
namespace {

// Displays as the scripted calls play them, by monitor handle, in enumeration order.
struct ScriptedDisplay {
  std::uintptr_t handle;
  bool readable;
  std::wstring device;
  RECT monitor;
  RECT work;
  bool primary;
  UINT dpi;  // 0: the scale query fails
};
std::vector<ScriptedDisplay> scripted;
std::vector<DWORD> info_sizes;
// Stays -1 until the DPI fake runs, so checking the queried type also shows that a query was made.
int dpi_types_seen = -1;

BOOL WINAPI enum_monitors(HDC dc, LPCRECT clip, MONITORENUMPROC callback, LPARAM data) {
  EXPECT_EQ(dc, nullptr);
  EXPECT_EQ(clip, nullptr);
  RECT ignored{};
  for (const ScriptedDisplay& d : scripted)
    if (!callback(reinterpret_cast<HMONITOR>(d.handle), nullptr, &ignored, data)) return FALSE;
  return TRUE;
}

const ScriptedDisplay* find(HMONITOR monitor) {
  for (const ScriptedDisplay& d : scripted)
    if (reinterpret_cast<HMONITOR>(d.handle) == monitor) return &d;
  return nullptr;
}

BOOL WINAPI monitor_info(HMONITOR monitor, LPMONITORINFO info) {
  info_sizes.push_back(info->cbSize);
  const ScriptedDisplay* d = find(monitor);
  // Any cbSize other than the extended structure's is refused, so a list that passed the plain
  // MONITORINFO size would get no device names.
  if (d == nullptr || !d->readable || info->cbSize != sizeof(MONITORINFOEXW)) return FALSE;
  auto* extended = reinterpret_cast<MONITORINFOEXW*>(info);
  extended->rcMonitor = d->monitor;
  extended->rcWork = d->work;
  extended->dwFlags = d->primary ? MONITORINFOF_PRIMARY : 0;
  // The field is filled to its end when the name is that long, with no NUL.
  std::fill(std::begin(extended->szDevice), std::end(extended->szDevice), L'\0');
  d->device.copy(extended->szDevice, std::min<std::size_t>(d->device.size(), CCHDEVICENAME));
  return TRUE;
}

HRESULT WINAPI dpi_for_monitor(HMONITOR monitor, MONITOR_DPI_TYPE type, UINT* x, UINT* y) {
  dpi_types_seen = type;
  const ScriptedDisplay* d = find(monitor);
  // A scripted dpi of 0 makes the query fail, and the test expects that display to keep a scale of
  // 1.0.
  if (d == nullptr || d->dpi == 0) return E_INVALIDARG;
  *x = *y = d->dpi;
  return S_OK;
}

TEST(WindowsDisplayList, ListsEveryReadableDisplayInEnumerationOrder) {
  scripted = {
      {1, true, L"\\\\.\\DISPLAY2", {-1920, 0, 0, 1080}, {-1920, 0, 0, 1040}, false, 96},
      {2, false, L"\\\\.\\DISPLAY3", {0, 0, 1, 1}, {0, 0, 1, 1}, false, 96},
      {3, true, L"\\\\.\\DISPLAY1", {0, 0, 3840, 2160}, {0, 40, 3840, 2160}, true, 192},
      {4, true, L"\\\\.\\DISPLAY4", {3840, -200, 5120, 824}, {3840, -200, 5120, 824}, false, 0},
      {5, true, L"\\\\.\\DISPLAY5", {5120, 0, 6400, 1024}, {5120, 0, 6400, 1024}, false, 144},
  };
  info_sizes.clear();
  WindowsDisplayList list({&enum_monitors, &monitor_info, &dpi_for_monitor});
  // Display 2 is unreadable and is dropped, and the others keep their enumeration order. Each
  // entry gives the work area before the bounds. The scale is dpi over 96, so 192 gives 2.0 and
  // 144 gives 1.5.
  const std::vector<RawDisplay> expected = {
      {"\\\\.\\DISPLAY2", {-1920, 0, 0, 1040}, {-1920, 0, 0, 1080}, false, 1.0f},
      {"\\\\.\\DISPLAY1", {0, 40, 3840, 2160}, {0, 0, 3840, 2160}, true, 2.0f},
      {"\\\\.\\DISPLAY4", {3840, -200, 5120, 824}, {3840, -200, 5120, 824}, false, 1.0f},
      {"\\\\.\\DISPLAY5", {5120, 0, 6400, 1024}, {5120, 0, 6400, 1024}, false, 1.5f},
  };
  EXPECT_EQ(list.displays(), expected);
  // All five monitors are asked for info, the unreadable one too, and each request uses the
  // extended size.
  EXPECT_EQ(info_sizes, std::vector<DWORD>(5, sizeof(MONITORINFOEXW)));
  EXPECT_EQ(dpi_types_seen, MDT_EFFECTIVE_DPI);
}

TEST(WindowsDisplayList, DeviceNamesEndAtTheirNulOrTheFieldsEnd) {
  const std::wstring full(CCHDEVICENAME, L'n');
  // A name stops at an embedded NUL and otherwise at CCHDEVICENAME (32) units. After 31 letters
  // the emoji takes two wide units, so the field's end falls between them and the lone first half
  // becomes U+FFFD.
  const std::pair<std::wstring, std::string> cases[] = {
      {std::wstring(L"\\\\.\\DISPLAY1\0junk", 17), "\\\\.\\DISPLAY1"},
      {full, std::string(CCHDEVICENAME, 'n')},
      {full + L"overflow", std::string(CCHDEVICENAME, 'n')},
      {L"\u00c5\u00e4", "\u00c5\u00e4"},
      // A character cut in half by the field's end is replaced.
      {std::wstring(31, L'n') + L"\U0001F600", std::string(31, 'n') + "\uFFFD"},
      {L"", ""},
  };
  for (const auto& [field, name] : cases) EXPECT_EQ(device_name_from_field(field), name);
}

// Runs on the machine's real monitors, so it needs at least one display and expects exactly one
// primary.
TEST(WindowsDisplayList, RealDisplaysHaveTheirWorkAreaInsideTheirBounds) {
  WindowsDisplayList list;
  std::vector<RawDisplay> displays = list.displays();
  ASSERT_FALSE(displays.empty());
  int primaries = 0;
  for (const RawDisplay& d : displays) {
    SCOPED_TRACE(d.device_name);
    EXPECT_TRUE(d.device_name.starts_with("\\\\.\\DISPLAY"));
    EXPECT_LT(d.bounds.left, d.bounds.right);
    EXPECT_LT(d.bounds.top, d.bounds.bottom);
    EXPECT_LT(d.work.left, d.work.right);
    EXPECT_LT(d.work.top, d.work.bottom);
    EXPECT_GE(d.work.left, d.bounds.left);
    EXPECT_GE(d.work.top, d.bounds.top);
    EXPECT_LE(d.work.right, d.bounds.right);
    EXPECT_LE(d.work.bottom, d.bounds.bottom);
    EXPECT_GT(d.scale, 0.0f);
    primaries += d.primary;
  }
  EXPECT_EQ(primaries, 1);
}

}  // namespace
}  // namespace hm
