/*
 * Checks the balloon notifier against recorded shell calls: each `show` must add an icon, set its
 * balloon with NIM_MODIFY and later remove it with NIM_DELETE. The removal comes after `show`
 * returns, so tests poll the recording through `wait_for_removals` before they look at the calls.
 * `hold_removals` and `release_removals` on the recording let a test keep removals back to see two
 * notices at once. The last test drives the system shell and checks only the result that `show`
 * returns.
 */
#include "platform/windows/balloon_notifier.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "recording_shell_calls.hpp"
#include "window_system.hpp"

namespace hm {
namespace {

using namespace std::chrono_literals;
using test::NotifyCall;
using test::RecordingShellCalls;

// Balloon threads outlive a test's scope only when it fails; the calls they use never go away.
RecordingShellCalls& new_calls() { return *new RecordingShellCalls; }

// Waits (without a deadline that load could break) until `count` icons have been removed.
std::vector<NotifyCall> wait_for_removals(const RecordingShellCalls& calls, std::size_t count) {
  // Polls every 10 ms for up to 6000 rounds, about a minute in all. A removal counts when a
  // recorded call's message is NIM_DELETE, and each true comparison adds 1.
  for (int i = 0; i < 6000; ++i) {
    std::vector<NotifyCall> notifies = calls.notifies();
    std::size_t removed = 0;
    for (const NotifyCall& n : notifies) removed += n.message == NIM_DELETE;
    if (removed >= count) return notifies;
    std::this_thread::sleep_for(10ms);
  }
  // When the rounds run out it returns what was recorded, so the test's size checks report the
  // shortfall instead of hanging.
  return calls.notifies();
}

// Turns a fixed wide-character field into a string that ends at its first null, so EXPECT_EQ
// compares the text and prints it on failure instead of comparing array addresses.
std::wstring field(const wchar_t* text) { return text; }

TEST(BalloonNotifier, EachNoticeAddsATemporaryIconShowsItsBalloonAndRemovesIt) {
  HM_NEEDS_WINDOWS();
  RecordingShellCalls& calls = new_calls();
  auto notifier = make_balloon_notifier(calls, 0ms);
  // The 80-character title and 300-character text are too long for the fixed fields. The expected
  // 63 and 255 characters are each field's capacity of 64 and 256 wide characters, less one for
  // the terminating null.
  EXPECT_TRUE(notifier->show(std::string(80, 't'), std::string(300, 'x')));
  std::vector<NotifyCall> notifies = wait_for_removals(calls, 1);
  // Once one removal is seen there must be exactly three calls: add, balloon and delete, with
  // nothing in between.
  ASSERT_EQ(notifies.size(), 3u);

  const NOTIFYICONDATAW& add = notifies[0].data;
  EXPECT_EQ(notifies[0].message, DWORD(NIM_ADD));
  EXPECT_EQ(notifies[0].window_class, L"HarrowmarkToast");
  EXPECT_EQ(add.cbSize, sizeof(NOTIFYICONDATAW));
  EXPECT_EQ(add.uID, BALLOON_ICON_ID);
  EXPECT_EQ(add.uFlags, UINT(NIF_MESSAGE | NIF_ICON | NIF_TIP));
  EXPECT_EQ(add.uCallbackMessage, 0u);
  EXPECT_EQ(add.hIcon, LoadIconW(nullptr, STANDARD_APPLICATION_ICON));
  EXPECT_EQ(field(add.szTip), L"Harrowmark");

  const NOTIFYICONDATAW& balloon = notifies[1].data;
  EXPECT_EQ(notifies[1].message, DWORD(NIM_MODIFY));
  // The balloon and the removal must name the same window and icon id as the add, since the shell
  // identifies an icon by that pair.
  EXPECT_EQ(balloon.hWnd, add.hWnd);
  EXPECT_EQ(balloon.uID, BALLOON_ICON_ID);
  EXPECT_EQ(balloon.uFlags, UINT(NIF_INFO));
  EXPECT_EQ(field(balloon.szInfoTitle), std::wstring(63, L't'));
  EXPECT_EQ(field(balloon.szInfo), std::wstring(255, L'x'));
  EXPECT_EQ(balloon.uTimeout, BALLOON_TIMEOUT_MS);
  EXPECT_EQ(balloon.dwInfoFlags, DWORD(NIIF_INFO));

  EXPECT_EQ(notifies[2].message, DWORD(NIM_DELETE));
  EXPECT_EQ(notifies[2].data.hWnd, add.hWnd);
  EXPECT_EQ(notifies[2].data.uID, BALLOON_ICON_ID);
}

// A refused NIM_MODIFY makes `show` return false, yet the icon added for it is still removed, so
// three calls are recorded all the same.
TEST(BalloonNotifier, ABalloonTheShellRefusesIsReported) {
  HM_NEEDS_WINDOWS();
  RecordingShellCalls& calls = new_calls();
  calls.modify_result = false;
  auto notifier = make_balloon_notifier(calls, 0ms);
  EXPECT_FALSE(notifier->show("title", "text"));
  const std::vector<NotifyCall> notifies = wait_for_removals(calls, 1);
  ASSERT_EQ(notifies.size(), 3u);
  EXPECT_EQ(notifies.back().message, DWORD(NIM_DELETE));
}

TEST(BalloonNotifier, TwoNoticesShowSideBySide) {
  HM_NEEDS_WINDOWS();
  RecordingShellCalls& calls = new_calls();
  // The first icon's removal is held back: the second notice shows all the same.
  calls.hold_removals();
  auto notifier = make_balloon_notifier(calls, 0ms);
  EXPECT_TRUE(notifier->show("first", "one"));
  EXPECT_TRUE(notifier->show("second", "two"));
  // Both adds and both balloons are recorded before either removal, so `show` does not wait for
  // the previous icon to go.
  EXPECT_EQ(calls.notifies().size(), 4u);
  calls.release_removals();
  std::vector<NotifyCall> notifies = wait_for_removals(calls, 2);
  ASSERT_EQ(notifies.size(), 6u);
  std::vector<DWORD> order;
  for (const NotifyCall& n : notifies) order.push_back(n.message);
  EXPECT_EQ(order, (std::vector<DWORD>{NIM_ADD, NIM_MODIFY, NIM_ADD, NIM_MODIFY, NIM_DELETE, NIM_DELETE}));
  // Each notice gets its own window, so two icons with the same id can exist at once.
  EXPECT_NE(notifies[0].data.hWnd, notifies[2].data.hWnd);
  EXPECT_EQ(field(notifies[1].data.szInfoTitle), L"first");
  EXPECT_EQ(field(notifies[3].data.szInfoTitle), L"second");
}

// Uses the system's calls, so nothing is recorded and only the result of `show` is checked.
TEST(BalloonNotifier, RealShellShowsTheBalloon) {
  HM_NEEDS_NOTIFICATION_AREA();
  auto notifier = make_balloon_notifier(system_shell_calls(), 0ms);
  EXPECT_TRUE(notifier->show("Harrowmark", "A test notice"));
}

}  // namespace
}  // namespace hm
