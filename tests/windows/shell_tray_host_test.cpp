/*
 * Tests the notification-area pieces from the bottom up: the NOTIFYICONDATAW record builders,
 * which turn UTF-8 text into fixed UTF-16 fields without splitting a surrogate pair; the popup
 * menu, built and tracked through a RecordingShellCalls object; the RGBA scaling and icon
 * creation; and the shell tray host. The host tests give make_shell_tray_host the recording
 * object, call create_window and then add_icon, and post callback messages to the real hidden
 * window. They then call post_quit before run_until_quit, so the loop handles the queued messages
 * and stops. Finally they read back the recorded shell calls and the counts in RecordingEvents.
 */
#include "platform/windows/shell_tray_host.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cwchar>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/notify_icon_records.hpp"
#include "platform/windows/rgba_icon.hpp"
#include "platform/windows/tray_popup_menu.hpp"
#include "recording_shell_calls.hpp"
#include "window_system.hpp"

namespace hm {
namespace {

using test::AppendCall;
using test::NotifyCall;
using test::RecordingShellCalls;

// A made-up handle value that the record builders and the recorded menu calls only carry along; no
// window stands behind it.
HWND fake_window() { return reinterpret_cast<HWND>(0x1F00); }

// Copies a fixed field only up to its first null, so a comparison sees the kept text and not the
// zero padding after it.
std::wstring field(const wchar_t* text) { return std::wstring(text); }

// --- NOTIFYICONDATAW records ---

struct TextCase {
  // Names the case for SCOPED_TRACE, so a failure shows which case broke.
  const char* what;
  // The UTF-8 tip as the caller passes it.
  std::string text;
  // The UTF-16 text expected in szTip once it is cut to fit.
  std::wstring kept;
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }
std::wstring wrepeat(wchar_t c, std::size_t n) { return std::wstring(n, c); }

// U+1F600 as UTF-8 and as its UTF-16 surrogate pair.
const std::string GRIN = "\xF0\x9F\x98\x80";
// Two UTF-16 units, so the character takes two of a field's slots. This is why the cases below can
// put it across the end of a field.
const std::wstring WGRIN = L"\xD83D\xDE00";

// szTip holds 128 units, and one of them is the terminator, so 127 are kept. With 126 'c' plus the
// pair, the text needs 128 units and the whole pair is dropped. With 125 'd' plus the pair, it
// reaches exactly 127 units and the pair stays, while the trailing 'e' is cut.
TEST(NotifyIconRecords, AddCarriesWindowIdCallbackIconAndTipCutToItsField) {
  const std::vector<TextCase> cases = {
      {"short tip", "Harrowmark", L"Harrowmark"},
      {"empty tip", "", L""},
      {"127 units fit", repeat('a', 127), wrepeat(L'a', 127)},
      {"200 units cut to 127", repeat('b', 200), wrepeat(L'b', 127)},
      {"a pair across the end is left out whole", repeat('c', 126) + GRIN, wrepeat(L'c', 126)},
      {"a pair just inside the end stays", repeat('d', 125) + GRIN + "e", wrepeat(L'd', 125) + WGRIN},
      {"non-ASCII text", "Z\xC3\xBCrich", L"Z\xFCrich"},
  };
  // An arbitrary non-null icon value; it is only copied into hIcon, which is why NIF_ICON appears
  // in the flags.
  HICON icon = reinterpret_cast<HICON>(0x77);
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    NOTIFYICONDATAW data = notify_icon_add(fake_window(), 1, WM_APP + 1, icon, c.text);
    EXPECT_EQ(data.cbSize, sizeof(NOTIFYICONDATAW));
    EXPECT_EQ(data.hWnd, fake_window());
    EXPECT_EQ(data.uID, 1u);
    // NIF_ICON is present because the icon is non-null; the next test shows it leaving when the
    // icon is null.
    EXPECT_EQ(data.uFlags, UINT(NIF_MESSAGE | NIF_ICON | NIF_TIP));
    EXPECT_EQ(data.uCallbackMessage, UINT(WM_APP + 1));
    EXPECT_EQ(data.hIcon, icon);
    EXPECT_EQ(field(data.szTip), c.kept);
    // The last slot holds the terminator even when all 127 units are used.
    EXPECT_EQ(data.szTip[127], L'\0');
  }
}

TEST(NotifyIconRecords, AddWithoutAnIconLeavesTheIconOut) {
  // A callback message of 0 still keeps NIF_MESSAGE; only the null icon changes the flags.
  NOTIFYICONDATAW data = notify_icon_add(fake_window(), 1, 0, nullptr, "Harrowmark");
  EXPECT_EQ(data.uFlags, UINT(NIF_MESSAGE | NIF_TIP));
  EXPECT_EQ(data.hIcon, nullptr);
  EXPECT_EQ(data.uCallbackMessage, 0u);
}

// The version record and the delete record identify the icon only by window and id, with no flags.
// The version record also carries NOTIFYICON_VERSION_4 in uVersion.
TEST(NotifyIconRecords, VersionAndDeleteCarryOnlyWhatTheyNeed) {
  NOTIFYICONDATAW version = notify_icon_version_4(fake_window(), 1);
  EXPECT_EQ(version.cbSize, sizeof(NOTIFYICONDATAW));
  EXPECT_EQ(version.hWnd, fake_window());
  EXPECT_EQ(version.uID, 1u);
  EXPECT_EQ(version.uFlags, 0u);
  EXPECT_EQ(version.uVersion, UINT(NOTIFYICON_VERSION_4));

  NOTIFYICONDATAW remove = notify_icon_delete(fake_window(), 1);
  EXPECT_EQ(remove.cbSize, sizeof(NOTIFYICONDATAW));
  EXPECT_EQ(remove.hWnd, fake_window());
  EXPECT_EQ(remove.uID, 1u);
  EXPECT_EQ(remove.uFlags, 0u);
  // The delete record sends no tip text.
  EXPECT_EQ(remove.szTip[0], L'\0');
}

// The title field holds 64 units and the text field 256, so 63 and 255 are kept. In the pairs
// case, 62 + 2 = 64 and 254 + 2 = 256 both overrun by one unit, so each pair is dropped whole.
TEST(NotifyIconRecords, BalloonCutsTitleAndTextToTheirFields) {
  struct Case {
    const char* what;
    std::string title;
    std::string text;
    std::wstring title_kept;
    std::wstring text_kept;
  };
  const std::vector<Case> cases = {
      {"short", "Alert", "New app", L"Alert", L"New app"},
      {"title of 80, text of 300", repeat('t', 80), repeat('x', 300), wrepeat(L't', 63), wrepeat(L'x', 255)},
      {"exactly full", repeat('t', 63), repeat('x', 255), wrepeat(L't', 63), wrepeat(L'x', 255)},
      {"pairs across both ends", repeat('t', 62) + GRIN, repeat('x', 254) + GRIN, wrepeat(L't', 62),
       wrepeat(L'x', 254)},
      {"empty", "", "", L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The 5000 passed here comes back unchanged in uTimeout, and the balloon always uses the
    // NIIF_INFO style.
    NOTIFYICONDATAW data = notify_icon_balloon(fake_window(), 1, c.title, c.text, 5000);
    EXPECT_EQ(data.cbSize, sizeof(NOTIFYICONDATAW));
    EXPECT_EQ(data.hWnd, fake_window());
    EXPECT_EQ(data.uID, 1u);
    EXPECT_EQ(data.uFlags, UINT(NIF_INFO));
    EXPECT_EQ(field(data.szInfoTitle), c.title_kept);
    EXPECT_EQ(field(data.szInfo), c.text_kept);
    EXPECT_EQ(data.szInfoTitle[63], L'\0');
    EXPECT_EQ(data.szInfo[255], L'\0');
    EXPECT_EQ(data.uTimeout, 5000u);
    EXPECT_EQ(data.dwInfoFlags, DWORD(NIIF_INFO));
  }
}

// --- the popup menu ---

TrayMenuItem command(int id, std::string label, bool enabled = true) {
  // The braces follow TrayMenuItem's member order: kind, id, label, enabled.
  return {TrayMenuItem::Kind::Command, id, std::move(label), enabled};
}
// A separator has id 0 and no label.
TrayMenuItem separator() { return {TrayMenuItem::Kind::Separator, 0, {}, true}; }

// The tray's menu as the application describes it while the window is hidden and blocking paused.
std::vector<TrayMenuItem> tray_menu() {
  // Eight items, two of them separators. Item 103 is disabled, and the choice tests use it as the
  // greyed case.
  return {command(101, "Show window"),      command(102, "Resume blocking"),
          command(103, "Baseline: Off", false), separator(),
          command(104, "Open data folder"), command(105, "Remove all rules and exit"),
          separator(),                      command(199, "Exit")};
}

// Each command becomes an MF_STRING append, flagged MF_ENABLED or MF_GRAYED, with its id and
// UTF-16 label. Each separator becomes MF_SEPARATOR with id 0, and the items keep their order.
TEST(TrayPopupMenu, ItemsBecomeMenuEntriesInOrder) {
  RecordingShellCalls calls;
  HMENU menu = reinterpret_cast<HMENU>(0x99);
  append_tray_menu_items(calls, menu, tray_menu());
  const UINT enabled = MF_STRING | MF_ENABLED;
  const UINT disabled = MF_STRING | MF_GRAYED;
  const std::vector<AppendCall> expected = {
      {enabled, 101, L"Show window", true},
      {enabled, 102, L"Resume blocking", true},
      {disabled, 103, L"Baseline: Off", true},
      {MF_SEPARATOR, 0, L"", false},
      {enabled, 104, L"Open data folder", true},
      {enabled, 105, L"Remove all rules and exit", true},
      {MF_SEPARATOR, 0, L"", false},
      {enabled, 199, L"Exit", true},
  };
  EXPECT_EQ(calls.appends(), expected);
  // Every append went to the menu handle passed in.
  EXPECT_EQ(calls.appended_menu(), menu);
}

// A single '&' in menu text marks a mnemonic, so each one is doubled to show literally: "&&"
// becomes four. Non-ASCII UTF-8 such as "été" comes out as UTF-16.
TEST(TrayPopupMenu, LabelsShowAmpersandsLiterally) {
  const std::vector<std::pair<std::string, std::wstring>> cases = {
      {"Tom & Jerry", L"Tom && Jerry"}, {"&&", L"&&&&"}, {"plain", L"plain"}, {"\xC3\xA9t\xC3\xA9", L"\xE9t\xE9"}};
  for (const auto& [label, shown] : cases) EXPECT_EQ(menu_label(label), shown) << label;
}

// A tracked result is reported only if it is the id of an enabled command in the list. The results
// 0 (dismissed), 103 (greyed) and 4242 (unknown) all give nullopt. In every case the call order is
// fixed: create, one append per item, foreground, track, post of a null message, destroy. Bringing
// the owner to the foreground first and posting afterwards lets the menu close when the user
// clicks elsewhere.
TEST(TrayPopupMenu, ShowsAtThePointOwnedByTheWindowAndReportsOnlyEnabledCommands) {
  struct Case {
    const char* what;
    int track_returns;
    std::optional<int> reported;
  };
  const std::vector<Case> cases = {
      {"dismissed", 0, std::nullopt},
      {"a command", 102, 102},
      {"the last command", 199, 199},
      {"a greyed item", 103, std::nullopt},
      {"an id not in the menu", 4242, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingShellCalls calls;
    // The recording returns this value from its track call, as if the user had picked it.
    calls.chosen_id = c.track_returns;
    EXPECT_EQ(choose_from_tray_menu(calls, fake_window(), {300, 500}, tray_menu()), c.reported);
    std::vector<std::string> order = calls.menu_calls();
    std::vector<std::string> expected = {"create"};
    // One append for each of the eight items, separators included.
    expected.insert(expected.end(), tray_menu().size(), "append");
    expected.insert(expected.end(), {"foreground", "track", "post null", "destroy"});
    EXPECT_EQ(order, expected);
    EXPECT_EQ(calls.foreground(), fake_window());
    EXPECT_EQ(calls.track_owner(), fake_window());
    // With TPM_RETURNCMD the track call returns the chosen id instead of posting a command
    // message. With TPM_NONOTIFY, no notifications are sent while it runs.
    EXPECT_EQ(calls.track_flags(), UINT(TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY));
    EXPECT_EQ(calls.track_at().x, 300);
    EXPECT_EQ(calls.track_at().y, 500);
  }
}

// When menu creation yields null, nothing is appended or tracked, and the id the recording would
// have returned is never reported.
TEST(TrayPopupMenu, NoMenuWhenItCannotBeMade) {
  RecordingShellCalls calls;
  calls.menu_to_give = nullptr;
  calls.chosen_id = 101;
  EXPECT_EQ(choose_from_tray_menu(calls, fake_window(), {1, 1}, tray_menu()), std::nullopt);
  EXPECT_EQ(calls.menu_calls(), std::vector<std::string>{"create"});
}

// --- the icon image ---

std::vector<std::uint8_t> solid(int width, int height, std::array<std::uint8_t, 4> pixel) {
  std::vector<std::uint8_t> out;
  // Repeats the four bytes width × height times, giving tightly packed RGBA rows.
  for (int i = 0; i < width * height; ++i) out.insert(out.end(), pixel.begin(), pixel.end());
  return out;
}

// Each target pixel's colour is weighted by alpha and divided by the total alpha, while the alpha
// itself is plainly averaged.
TEST(RgbaIcon, ScalingAveragesByAlpha) {
  // One opaque red pixel among three transparent black ones: red at a quarter coverage, not
  // a dark red.
  std::vector<std::uint8_t> corner = {255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Alpha is 255 / 4 = 63.75, rounded to 64. Red is 255 × 255 / 255 = 255, not the 64 a plain
  // average would give.
  EXPECT_EQ(scale_rgba(2, 2, corner, 1), (std::vector<std::uint8_t>{255, 0, 0, 64}));

  std::vector<std::uint8_t> clear = solid(2, 2, {10, 20, 30, 0});
  // With a total alpha of 0 there is nothing to weight by, so the colour is dropped and the result
  // is all zeros.
  EXPECT_EQ(scale_rgba(2, 2, clear, 1), (std::vector<std::uint8_t>{0, 0, 0, 0}));

  std::vector<std::uint8_t> same = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // When source and target sizes match, the bytes come back unchanged.
  EXPECT_EQ(scale_rgba(2, 2, same, 2), same);

  // 256 to 20 covers 12 or 13 source pixels per target pixel; a flat image stays flat.
  EXPECT_EQ(scale_rgba(256, 256, solid(256, 256, {40, 80, 120, 200}), 20), solid(20, 20, {40, 80, 120, 200}));
  // The target is always square: 3 × 5 is stretched to 16 × 16, and a flat colour stays flat.
  EXPECT_EQ(scale_rgba(3, 5, solid(3, 5, {9, 8, 7, 255}), 16), solid(16, 16, {9, 8, 7, 255}));
}

// 15 bytes is one short of 2 × 2 × 4 = 16. A 0 × 0 source and a target size of 0 also give an
// empty result.
TEST(RgbaIcon, ScalingRefusesAnImageOfTheWrongSize) {
  EXPECT_TRUE(scale_rgba(2, 2, std::vector<std::uint8_t>(15), 1).empty());
  EXPECT_TRUE(scale_rgba(0, 0, {}, 16).empty());
  EXPECT_TRUE(scale_rgba(1, 1, std::vector<std::uint8_t>(4), 0).empty());
}

// Reads an icon's colour and mask bitmaps back as top-down rows.
struct IconBits {
  // Set from fIcon, which tells an icon from a cursor.
  bool is_icon = false;
  // Rows of 32-bit pixels in blue, green, red, alpha byte order.
  std::vector<std::uint8_t> bgra;
  std::vector<std::uint8_t> mask;  // 32-bit rows of 1-bit pixels
};

// GetIconInfo hands back colour and mask bitmaps that the caller must delete, which the end of
// this function does. Both are read as DIBs of size × size. On failure, is_icon stays false and
// both vectors stay empty.
IconBits read_icon(HICON icon, int size) {
  IconBits out;
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return out;
  out.is_icon = info.fIcon != FALSE;
  HDC screen = GetDC(nullptr);
  BITMAPINFO header{};
  header.bmiHeader.biSize = sizeof header.bmiHeader;
  header.bmiHeader.biWidth = size;
  // A negative height asks for top-down rows, so index 0 is the top-left pixel.
  header.bmiHeader.biHeight = -size;
  header.bmiHeader.biPlanes = 1;
  header.bmiHeader.biBitCount = 32;
  header.bmiHeader.biCompression = BI_RGB;
  out.bgra.resize(std::size_t(size) * size * 4);
  GetDIBits(screen, info.hbmColor, 0, size, out.bgra.data(), &header, DIB_RGB_COLORS);
  // A header with room for a two-entry colour table, because a 1-bit DIB read writes two palette
  // entries after the header.
  struct {
    BITMAPINFOHEADER header;
    RGBQUAD colours[2];
  } mono{};
  mono.header = header.bmiHeader;
  mono.header.biBitCount = 1;
  // Each 1-bit row is padded to 32 bits, so a row takes 4 bytes for any size up to 32.
  out.mask.resize(std::size_t(size) * 4);
  GetDIBits(screen, info.hbmMask, 0, size, out.mask.data(), reinterpret_cast<BITMAPINFO*>(&mono), DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  return out;
}

// The expected bytes show straight alpha. Half orange {255,128,0,128} reads back as BGRA
// {0,128,255,128}, not premultiplied. Hidden green reads back as all zeros, and opaque blue as
// {255,0,0,255}.
TEST(RgbaIcon, IconKeepsStraightAlphaAndMasksTransparentPixels) {
  // 16 x 16: the top-left pixel half-transparent orange, the one beside it fully transparent
  // (with colour that must not show), the rest opaque blue.
  std::vector<std::uint8_t> rgba = solid(16, 16, {0, 0, 255, 255});
  const std::uint8_t half_orange[] = {255, 128, 0, 128};
  const std::uint8_t hidden_green[] = {0, 255, 0, 0};
  std::copy(half_orange, half_orange + 4, rgba.begin());
  std::copy(hidden_green, hidden_green + 4, rgba.begin() + 4);
  HICON icon = make_icon_from_rgba(16, rgba);
  ASSERT_NE(icon, nullptr);
  IconBits bits = read_icon(icon, 16);
  DestroyIcon(icon);
  EXPECT_TRUE(bits.is_icon);
  ASSERT_EQ(bits.bgra.size(), 16u * 16 * 4);
  EXPECT_EQ(std::vector<std::uint8_t>(bits.bgra.begin(), bits.bgra.begin() + 12),
            (std::vector<std::uint8_t>{0, 128, 255, 128, 0, 0, 0, 0, 255, 0, 0, 255}));
  // Only the second pixel of the first row is masked out.
  EXPECT_EQ(bits.mask[0], 0x40);
  for (std::size_t i = 1; i < bits.mask.size(); ++i) EXPECT_EQ(bits.mask[i], 0) << i;
}

TEST(RgbaIcon, NoIconFromAnImageOfTheWrongSize) {
  // 16 × 15 × 4 bytes is one row short of 16 × 16; a size of 0 also yields no icon.
  EXPECT_EQ(make_icon_from_rgba(16, std::vector<std::uint8_t>(16 * 15 * 4)), nullptr);
  EXPECT_EQ(make_icon_from_rgba(0, {}), nullptr);
}

// --- the host over recorded shell calls, with a real window and message loop ---

class RecordingEvents final : public TrayEvents {
 public:
  // Counts each build and returns the same eight items, so id 105 is an enabled command to choose.
  std::vector<TrayMenuItem> build_menu() override {
    ++menus_built;
    return tray_menu();
  }
  void activated() override { ++activations; }
  void menu_item_chosen(int id) override { chosen.push_back(id); }
  void session_ending() override { ++session_ends; }

  // Each counter starts at 0 and records only what the host reported through these callbacks.
  int menus_built = 0;
  int activations = 0;
  std::vector<int> chosen;
  int session_ends = 0;
};

// Opaque and exactly 32 × 32 × 4 bytes, matching the size the tests give make_shell_tray_host.
std::vector<std::uint8_t> test_image() { return solid(32, 32, {200, 40, 40, 255}); }

struct RunningHost {
  std::unique_ptr<TrayHost> host;
  // Shared, so a test can still call post_quit after the host is reset.
  std::shared_ptr<TrayWindow> window;
  HWND hwnd = nullptr;
};

// The window must be created before add_icon. The handle is taken from the first recorded shell
// call, the add. If either step fails, hwnd stays null, which every caller asserts against.
RunningHost add_host(RecordingShellCalls& calls, RecordingEvents& events) {
  RunningHost out;
  std::vector<std::uint8_t> image = test_image();
  out.host = make_shell_tray_host(32, 32, image, calls);
  out.window = out.host->create_window();
  if (!out.window || !out.host->add_icon("Harrowmark", events)) return out;
  out.hwnd = calls.notifies().front().data.hWnd;
  return out;
}

// Posts the icon's callback as the shell does for a version-4 icon, or for an older one.
void post_icon_event(HWND hwnd, UINT event, bool version_4, POINT anchor = {0, 0}) {
  // A version-4 callback carries the anchor point in wParam, and the event and icon id in the low
  // and high words of lParam. An older shell sends the icon id in wParam and the event alone in
  // lParam.
  if (version_4) {
    PostMessageW(hwnd, TRAY_CALLBACK_MSG, MAKEWPARAM(anchor.x, anchor.y), MAKELPARAM(event, TRAY_ICON_ID));
  } else {
    PostMessageW(hwnd, TRAY_CALLBACK_MSG, TRAY_ICON_ID, event);
  }
}

// The add carries NIF_SHOWTIP, which a version-4 icon needs for its tip to show. It comes from a
// hidden window of class HarrowmarkTray and is followed by NIM_SETVERSION. remove_icon then sends
// NIM_DELETE with no flags.
TEST(ShellTrayHost, AddsTheIconAndAsksForVersion4) {
  HM_NEEDS_WINDOWS();
  RecordingShellCalls calls;
  RecordingEvents events;
  RunningHost running = add_host(calls, events);
  ASSERT_NE(running.hwnd, nullptr);
  std::vector<NotifyCall> notifies = calls.notifies();
  ASSERT_EQ(notifies.size(), 2u);

  const NOTIFYICONDATAW& add = notifies[0].data;
  EXPECT_EQ(notifies[0].message, DWORD(NIM_ADD));
  EXPECT_EQ(notifies[0].window_class, L"HarrowmarkTray");
  EXPECT_FALSE(IsWindowVisible(add.hWnd));
  EXPECT_EQ(add.cbSize, sizeof(NOTIFYICONDATAW));
  EXPECT_EQ(add.uID, TRAY_ICON_ID);
  EXPECT_EQ(add.uFlags, UINT(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP));
  EXPECT_EQ(add.uCallbackMessage, TRAY_CALLBACK_MSG);
  EXPECT_NE(add.hIcon, nullptr);
  EXPECT_EQ(field(add.szTip), L"Harrowmark");

  EXPECT_EQ(notifies[1].message, DWORD(NIM_SETVERSION));
  EXPECT_EQ(notifies[1].data.hWnd, add.hWnd);
  EXPECT_EQ(notifies[1].data.uID, TRAY_ICON_ID);
  EXPECT_EQ(notifies[1].data.uVersion, UINT(NOTIFYICON_VERSION_4));

  running.host->remove_icon();
  notifies = calls.notifies();
  ASSERT_EQ(notifies.size(), 3u);
  EXPECT_EQ(notifies[2].message, DWORD(NIM_DELETE));
  EXPECT_EQ(notifies[2].data.hWnd, add.hWnd);
  EXPECT_EQ(notifies[2].data.uID, TRAY_ICON_ID);
  EXPECT_EQ(notifies[2].data.uFlags, 0u);
}

TEST(ShellTrayHost, IconOfTheWrongImageIsTheStandardOne) {
  HM_NEEDS_WINDOWS();
  RecordingShellCalls calls;
  RecordingEvents events;
  std::vector<std::uint8_t> short_image(10);
  // 10 bytes is not 32 × 32 × 4, so the host falls back to the system's standard icon. That shared
  // handle compares equal to a fresh LoadIconW.
  auto host = make_shell_tray_host(32, 32, short_image, calls);
  ASSERT_TRUE(host->create_window());
  ASSERT_TRUE(host->add_icon("Harrowmark", events));
  EXPECT_EQ(calls.notifies().front().data.hIcon, LoadIconW(nullptr, STANDARD_APPLICATION_ICON));
}

// After a refused NIM_ADD, add_icon returns false. Neither remove_icon nor destroying the host
// sends a delete, so only the add is recorded.
TEST(ShellTrayHost, RefusedIconIsReportedAndNeverRemoved) {
  HM_NEEDS_WINDOWS();
  RecordingShellCalls calls;
  calls.add_result = false;
  RecordingEvents events;
  std::vector<std::uint8_t> image = test_image();
  auto host = make_shell_tray_host(32, 32, image, calls);
  ASSERT_TRUE(host->create_window());
  EXPECT_FALSE(host->add_icon("Harrowmark", events));
  host->remove_icon();
  host.reset();
  std::vector<NotifyCall> notifies = calls.notifies();
  ASSERT_EQ(notifies.size(), 1u);
  EXPECT_EQ(notifies[0].message, DWORD(NIM_ADD));
}

struct EventCase {
  const char* what;
  bool version_4;
  UINT event;
  // Expected activated() calls.
  int activations;
  // Expected build_menu() calls; 0 skips the placement checks.
  int menus;
  std::vector<int> chosen;
};

// On a version-4 shell, the button release, double click and NIN_KEYSELECT activate, while
// NIN_SELECT and WM_RBUTTONUP do nothing, so one gesture is not counted twice. WM_CONTEXTMENU
// opens the menu. On an older shell, WM_RBUTTONUP opens it and WM_CONTEXTMENU is ignored.
TEST(ShellTrayHost, IconEventsBecomeActivationsAndMenuChoices) {
  HM_NEEDS_WINDOWS();
  const std::vector<EventCase> cases = {
      {"left button up", true, WM_LBUTTONUP, 1, 0, {}},
      {"double click", true, WM_LBUTTONDBLCLK, 1, 0, {}},
      {"the click again as a selection", true, NIN_SELECT, 0, 0, {}},
      {"Enter on the icon", true, NIN_KEYSELECT, 1, 0, {}},
      {"left button down", true, WM_LBUTTONDOWN, 0, 0, {}},
      {"context menu", true, WM_CONTEXTMENU, 0, 1, {105}},
      {"the right click again as a button release", true, WM_RBUTTONUP, 0, 0, {}},
      {"mouse move", true, WM_MOUSEMOVE, 0, 0, {}},
      {"older shell: left button up", false, WM_LBUTTONUP, 1, 0, {}},
      {"older shell: right button up", false, WM_RBUTTONUP, 0, 1, {105}},
      {"older shell: mouse move", false, WM_MOUSEMOVE, 0, 0, {}},
      {"older shell: a context menu without a point", false, WM_CONTEXTMENU, 0, 0, {}},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingShellCalls calls;
    // Whether the recorded NIM_SETVERSION succeeds; the host reads callbacks in the matching
    // format, and the posted event uses the same one.
    calls.version_result = c.version_4;
    // An enabled command in tray_menu, so every menu case reports 105.
    calls.chosen_id = 105;
    RecordingEvents events;
    RunningHost running = add_host(calls, events);
    ASSERT_NE(running.hwnd, nullptr);
    post_icon_event(running.hwnd, c.event, c.version_4, {640, 700});
    // Queued behind the icon event, so the loop handles the event and then stops.
    running.window->post_quit();
    running.host->run_until_quit();
    running.host->remove_icon();
    EXPECT_EQ(events.activations, c.activations);
    EXPECT_EQ(events.menus_built, c.menus);
    EXPECT_EQ(events.chosen, c.chosen);
    if (c.menus == 0) continue;
    EXPECT_EQ(calls.track_owner(), running.hwnd);
    // A version-4 menu opens at the anchor from wParam. An older shell gives no point, so the menu
    // opens at the cursor position held by the recording.
    POINT expected_at = c.version_4 ? POINT{640, 700} : calls.cursor;
    EXPECT_EQ(calls.track_at().x, expected_at.x);
    EXPECT_EQ(calls.track_at().y, expected_at.y);
  }
}

// A double click activates on each WM_LBUTTONUP and on WM_LBUTTONDBLCLK: three in all, never on
// NIN_SELECT. Only WM_CONTEXTMENU builds a menu, so a right click builds exactly one.
TEST(ShellTrayHost, WholeGesturesOfAVersion4Shell) {
  HM_NEEDS_WINDOWS();
  struct Case {
    const char* what;
    std::vector<UINT> events;
    int activations;
    int menus;
  };
  const std::vector<Case> cases = {
      {"single click", {WM_LBUTTONDOWN, WM_LBUTTONUP, NIN_SELECT}, 1, 0},
      // Shown, hidden, shown again: the window ends as after one click.
      {"double click",
       {WM_LBUTTONDOWN, WM_LBUTTONUP, NIN_SELECT, WM_LBUTTONDBLCLK, WM_LBUTTONUP, NIN_SELECT},
       3,
       0},
      {"right click", {WM_RBUTTONDOWN, WM_RBUTTONUP, WM_CONTEXTMENU}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingShellCalls calls;
    RecordingEvents events;
    RunningHost running = add_host(calls, events);
    ASSERT_NE(running.hwnd, nullptr);
    for (UINT event : c.events) post_icon_event(running.hwnd, event, true);
    running.window->post_quit();
    running.host->run_until_quit();
    EXPECT_EQ(events.activations, c.activations);
    EXPECT_EQ(events.menus_built, c.menus);
  }
}

TEST(ShellTrayHost, MenuDismissedChoosesNothing) {
  HM_NEEDS_WINDOWS();
  RecordingShellCalls calls;
  RecordingEvents events;
  RunningHost running = add_host(calls, events);
  ASSERT_NE(running.hwnd, nullptr);
  // chosen_id is not set here, so whatever the recording's track call returns by default is not
  // reported as a choice.
  post_icon_event(running.hwnd, WM_CONTEXTMENU, true);
  running.window->post_quit();
  running.host->run_until_quit();
  EXPECT_EQ(events.menus_built, 1);
  EXPECT_TRUE(events.chosen.empty());
}

// SendMessageW from the owning thread runs the window procedure at once. No activation follows,
// because events reach TrayEvents only while run_until_quit runs.
TEST(ShellTrayHost, NoEventsOutsideTheLoop) {
  HM_NEEDS_WINDOWS();
  RecordingShellCalls calls;
  RecordingEvents events;
  RunningHost running = add_host(calls, events);
  ASSERT_NE(running.hwnd, nullptr);
  SendMessageW(running.hwnd, TRAY_CALLBACK_MSG, 0, MAKELPARAM(WM_LBUTTONUP, TRAY_ICON_ID));
  EXPECT_EQ(events.activations, 0);
}

// The hidden window hears the end of the session as every top-level window does: the query is
// allowed, and only an end that happens is reported, before the window answers it.
TEST(ShellTrayHost, TheEndOfTheSessionIsReportedOnlyWhenItHappens) {
  HM_NEEDS_WINDOWS();
  RecordingShellCalls calls;
  RecordingEvents events;
  RunningHost running = add_host(calls, events);
  ASSERT_NE(running.hwnd, nullptr);
  // The query is answered at once with TRUE, so the window never blocks the end of the session.
  EXPECT_EQ(SendMessageW(running.hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  PostMessageW(running.hwnd, WM_ENDSESSION, FALSE, 0);  // another program cancelled it
  PostMessageW(running.hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  // The loop drains both posted endings before quitting, and only the one with wParam TRUE counts.
  running.window->post_quit();
  running.host->run_until_quit();
  running.host->remove_icon();
  EXPECT_EQ(events.session_ends, 1);
  EXPECT_EQ(events.activations + events.menus_built, 0);
}

// The shell broadcasts the registered TaskbarCreated message when a new taskbar starts. The host
// answers it with a fresh add and version, giving four records in all.
TEST(ShellTrayHost, ANewTaskbarGetsTheIconAgain) {
  HM_NEEDS_WINDOWS();
  RecordingShellCalls calls;
  RecordingEvents events;
  RunningHost running = add_host(calls, events);
  ASSERT_NE(running.hwnd, nullptr);
  SendMessageW(running.hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  std::vector<NotifyCall> notifies = calls.notifies();
  ASSERT_EQ(notifies.size(), 4u);
  EXPECT_EQ(notifies[2].message, DWORD(NIM_ADD));
  EXPECT_EQ(notifies[2].data.hWnd, running.hwnd);
  EXPECT_EQ(notifies[2].data.uFlags, UINT(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP));
  EXPECT_NE(notifies[2].data.hIcon, nullptr);
  EXPECT_EQ(field(notifies[2].data.szTip), L"Harrowmark");
  EXPECT_EQ(notifies[3].message, DWORD(NIM_SETVERSION));
}

TEST(ShellTrayHost, ABroadcastWhileTheIconIsStillThereUpdatesIt) {
  HM_NEEDS_WINDOWS();
  RecordingShellCalls calls;
  RecordingEvents events;
  RunningHost running = add_host(calls, events);
  ASSERT_NE(running.hwnd, nullptr);
  // The repeated add is refused, so the host sends NIM_MODIFY with the same window, id, flags and
  // icon instead.
  calls.add_result = false;  // the shell still has the icon
  SendMessageW(running.hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  std::vector<NotifyCall> notifies = calls.notifies();
  ASSERT_EQ(notifies.size(), 4u);
  EXPECT_EQ(notifies[2].message, DWORD(NIM_ADD));
  EXPECT_EQ(notifies[3].message, DWORD(NIM_MODIFY));
  EXPECT_EQ(notifies[3].data.hWnd, running.hwnd);
  EXPECT_EQ(notifies[3].data.uID, TRAY_ICON_ID);
  EXPECT_EQ(notifies[3].data.uFlags, UINT(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP));
  EXPECT_NE(notifies[3].data.hIcon, nullptr);
  running.host->remove_icon();
  // After a modify, remove_icon still deletes the icon.
  EXPECT_EQ(calls.notifies().back().message, DWORD(NIM_DELETE));
}

// A quit posted before the loop waits in the queue. Once the host is reset, its window is gone and
// a later post_quit does nothing. The records are add, version and two deletes: one from the quit
// and one from remove_icon.
TEST(ShellTrayHost, QuitIsSafeBeforeTheLoopAndAfterTheHostIsGone) {
  HM_NEEDS_WINDOWS();
  RecordingShellCalls calls;
  RecordingEvents events;
  RunningHost running = add_host(calls, events);
  ASSERT_NE(running.hwnd, nullptr);
  running.window->post_quit();  // before the loop: waits in the queue
  running.host->run_until_quit();
  running.host->remove_icon();
  running.host.reset();
  EXPECT_FALSE(IsWindow(running.hwnd));
  running.window->post_quit();  // after: does nothing
  std::vector<NotifyCall> notifies = calls.notifies();
  ASSERT_EQ(notifies.size(), 4u);
  EXPECT_EQ(notifies[2].message, DWORD(NIM_DELETE));
  EXPECT_EQ(notifies[3].message, DWORD(NIM_DELETE));
}

// Dropping the host without remove_icon still sends a delete as the third record.
TEST(ShellTrayHost, DroppedHostStillRemovesItsIcon) {
  HM_NEEDS_WINDOWS();
  RecordingShellCalls calls;
  RecordingEvents events;
  RunningHost running = add_host(calls, events);
  ASSERT_NE(running.hwnd, nullptr);
  running.host.reset();
  ASSERT_EQ(calls.notifies().size(), 3u);
  EXPECT_EQ(calls.notifies().back().message, DWORD(NIM_DELETE));
}

// --- the real shell ---

TEST(ShellTrayHost, RealShellTakesTheIcon) {
  HM_NEEDS_NOTIFICATION_AREA();
  RecordingEvents events;
  std::vector<std::uint8_t> image = solid(256, 256, {30, 144, 255, 255});
  // Without a recording object the host makes the real shell calls, so add_icon's result comes
  // from the system.
  auto host = make_shell_tray_host(256, 256, image);
  std::shared_ptr<TrayWindow> window = host->create_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(host->add_icon("Harrowmark", events));
  window->post_quit();
  host->run_until_quit();
  host->remove_icon();
}

TEST(ShellTrayHost, QuitFromAnotherThreadRemovesTheIconAtOnceAndEndsTheTrayThread) {
  HM_NEEDS_WINDOWS();
  RecordingShellCalls calls;
  std::promise<std::shared_ptr<TrayWindow>> ready;
  std::future<std::shared_ptr<TrayWindow>> window = ready.get_future();
  // Host, window, icon and loop all live on this thread, since a window's messages are handled on
  // the thread that created it.
  std::thread tray([&] {
    RecordingEvents events;
    std::vector<std::uint8_t> image = test_image();
    auto host = make_shell_tray_host(32, 32, image, calls);
    std::shared_ptr<TrayWindow> endpoint = host->create_window();
    if (!endpoint || !host->add_icon("Harrowmark", events)) {
      // A null endpoint tells the main thread that setup failed, so it neither posts nor waits on
      // a loop.
      ready.set_value(nullptr);
      return;
    }
    ready.set_value(endpoint);
    host->run_until_quit();
    host->remove_icon();
  });
  std::shared_ptr<TrayWindow> endpoint = window.get();
  std::size_t removed_before_quit_returned = 0;
  if (endpoint) {
    endpoint->post_quit();
    // Counted right after post_quit returns, so a delete here shows the removal happened inside
    // post_quit and not later on the tray thread.
    for (const NotifyCall& n : calls.notifies()) removed_before_quit_returned += n.message == NIM_DELETE;
  }
  tray.join();
  ASSERT_TRUE(endpoint);
  // The process may end as soon as the quit request returns: the icon is gone by then. The tray
  // thread may already have answered the quit with its own removal, so there may be two.
  EXPECT_GE(removed_before_quit_returned, 1u);
  // The tray thread has ended by now, and the late post_quit adds no record.
  endpoint->post_quit();  // the thread has ended: nothing happens
  std::vector<NotifyCall> notifies = calls.notifies();
  // Add, version, the delete made inside post_quit, then the one from the tray thread's
  // remove_icon.
  ASSERT_EQ(notifies.size(), 4u);
  EXPECT_EQ(notifies[2].message, DWORD(NIM_DELETE));
  EXPECT_EQ(notifies[2].data.hWnd, notifies[0].data.hWnd);
  EXPECT_EQ(notifies[2].data.uID, TRAY_ICON_ID);
  EXPECT_EQ(notifies[3].message, DWORD(NIM_DELETE));
}

}  // namespace
}  // namespace hm
