/*
 * Shows each notice from a detached thread of its own. That thread registers the window class once
 * per process, creates a window, adds the temporary icon and then modifies it to carry the
 * balloon. It reports through a promise whether that modification succeeded, then serves messages
 * until the lifetime ends and removes the icon and window. show waits only for that report, not
 * for the lifetime, and every thread shares the one ShellCalls.
 */
#include "platform/windows/balloon_notifier.hpp"

#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/windows/notify_icon_records.hpp"

namespace hm {

namespace {

constexpr std::string_view BALLOON_TIP = "Harrowmark";

void register_balloon_class() {
  static std::once_flag once;
  // call_once keeps balloon threads that start together from registering the class twice.
  std::call_once(once, [] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = BALLOON_WINDOW_CLASS;
    RegisterClassExW(&window_class);
  });
}

// Waits out the balloon's lifetime while answering messages sent to the window, so a program
// that broadcasts to every window is never held up by this one.
void serve_messages_for(std::chrono::milliseconds lifetime) {
  // The deadline is fixed once, so time spent dispatching does not lengthen the lifetime.
  auto deadline = std::chrono::steady_clock::now() + lifetime;
  for (;;) {
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    // Rounding up keeps a remainder under a millisecond from ending the wait early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // Wakes on a new message or at the deadline, whichever comes first; the loop then dispatches
    // and measures again.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
  }
}

// One balloon's thread: its window and icon live from the addition to the removal.
void run_balloon(ShellCalls& calls, std::string title, std::string text, std::chrono::milliseconds lifetime,
                 std::promise<bool> shown) {
  register_balloon_class();
  HWND window = CreateWindowExW(0, BALLOON_WINDOW_CLASS, L"", 0, 0, 0, 0, 0, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) {
    // Every path sets the promise, so show gets false instead of the future reporting a broken
    // promise.
    shown.set_value(false);
    return;
  }
  HICON icon = LoadIconW(nullptr, STANDARD_APPLICATION_ICON);
  NOTIFYICONDATAW add = notify_icon_add(window, BALLOON_ICON_ID, 0, icon, BALLOON_TIP);
  calls.notify_icon(NIM_ADD, add);
  NOTIFYICONDATAW balloon = notify_icon_balloon(window, BALLOON_ICON_ID, title, text, BALLOON_TIMEOUT_MS);
  // Set before the wait, so show returns as soon as the balloon is asked for. The result of the
  // addition is not reported.
  shown.set_value(calls.notify_icon(NIM_MODIFY, balloon));
  serve_messages_for(lifetime);
  NOTIFYICONDATAW remove = notify_icon_delete(window, BALLOON_ICON_ID);
  calls.notify_icon(NIM_DELETE, remove);
  DestroyWindow(window);
}

class BalloonNotifier final : public DesktopNotifier {
 public:
  BalloonNotifier(ShellCalls& calls, std::chrono::milliseconds lifetime) : calls_(calls), lifetime_(lifetime) {}

  bool show(std::string_view title, std::string_view text) override {
    std::promise<bool> shown;
    std::future<bool> answer = shown.get_future();
    try {
      // Title and text are copied because the views need not outlive the call. The detached thread
      // ends by itself when the lifetime is over.
      std::thread(run_balloon, std::ref(calls_), std::string(title), std::string(text), lifetime_, std::move(shown))
          .detach();
    } catch (const std::system_error&) {
      // The thread could not start, so no balloon is shown and the promise is never waited on.
      return false;
    }
    return answer.get();
  }

 private:
  ShellCalls& calls_;
  std::chrono::milliseconds lifetime_;
};

}  // namespace

std::unique_ptr<DesktopNotifier> make_balloon_notifier() {
  // The icon's 6000 ms lifetime outlasts the balloon's 5000 ms timeout.
  return make_balloon_notifier(system_shell_calls(), BALLOON_LIFETIME);
}

std::unique_ptr<DesktopNotifier> make_balloon_notifier(ShellCalls& calls, std::chrono::milliseconds lifetime) {
  return std::make_unique<BalloonNotifier>(calls, lifetime);
}

}  // namespace hm
