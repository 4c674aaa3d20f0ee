#include "platform/windows/shell_tray_host.hpp"

#include <windowsx.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/windows/hidden_window.hpp"
#include "platform/windows/notify_icon_records.hpp"
#include "platform/windows/rgba_icon.hpp"
#include "platform/windows/tray_popup_menu.hpp"

namespace hm {

namespace {

// Used when the system does not say how large a small icon is.
constexpr int FALLBACK_ICON_SIZE = 16;

class ShellTrayWindow final : public TrayWindow {
 public:
  ShellTrayWindow(HWND window, ShellCalls& calls) : window_(window), calls_(calls) {}

  // The icon goes at once, from the caller's thread: the process may end right after this
  // call, before the tray thread has run again, and an icon whose owner is gone would stay in
  // the notification area until the pointer passes over it.
  void post_quit() override {
    std::lock_guard lock(mutex_);
    if (window_ == nullptr) return;
    NOTIFYICONDATAW data = notify_icon_delete(window_, TRAY_ICON_ID);
    calls_.notify_icon(NIM_DELETE, data);
    PostMessageW(window_, TRAY_QUIT_MSG, 0, 0);
  }

  // Called before the window is destroyed: a window handle may be reused by another window.
  void forget() {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
  }

 private:
  std::mutex mutex_;
  HWND window_;
  ShellCalls& calls_;
};

class ShellTrayHost final : public TrayHost {
 public:
  ShellTrayHost(int width, int height, std::span<const std::uint8_t> rgba, ShellCalls& calls) : calls_(calls) {
    if (width <= 0 || height <= 0 || rgba.size() != std::size_t(width) * std::size_t(height) * 4) return;
    width_ = width;
    height_ = height;
    rgba_.assign(rgba.begin(), rgba.end());
  }

  ~ShellTrayHost() override {
    remove_icon();
    if (window_) window_->forget();
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
    release_icon();
  }

  ShellTrayHost(const ShellTrayHost&) = delete;
  ShellTrayHost& operator=(const ShellTrayHost&) = delete;

  std::shared_ptr<TrayWindow> create_window() override {
    // Hidden but top-level: a message-only window would not hear "TaskbarCreated".
    hwnd_ = create_hidden_window(TRAY_WINDOW_CLASS, window_procedure, this);
    if (hwnd_ == nullptr) return nullptr;
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    // Explorer runs without elevation; an elevated program must let its broadcast in.
    if (taskbar_created_ != 0) ChangeWindowMessageFilterEx(hwnd_, taskbar_created_, MSGFLT_ALLOW, nullptr);
    window_ = std::make_shared<ShellTrayWindow>(hwnd_, calls_);
    return window_;
  }

  bool add_icon(std::string_view tip, TrayEvents& events) override {
    if (hwnd_ == nullptr) return false;
    events_ = &events;
    tip_ = tip;
    added_ = add_to_shell();
    return added_;
  }

  void run_until_quit() override {
    running_ = true;
    MSG message{};
    while (!quit_requested_ && GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    running_ = false;
  }

  void remove_icon() override {
    if (!added_) return;
    NOTIFYICONDATAW data = notify_icon_delete(hwnd_, TRAY_ICON_ID);
    calls_.notify_icon(NIM_DELETE, data);
    added_ = false;
  }

 private:
  static LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* host = reinterpret_cast<ShellTrayHost*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == WM_NCDESTROY) SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    if (host == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
    return host->handle(hwnd, message, wparam, lparam);
  }

  LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == TRAY_QUIT_MSG || message == WM_DESTROY) {
      quit_requested_ = true;
      return 0;
    }
    if (message == TRAY_CALLBACK_MSG) {
      if (running_) icon_event(LOWORD(lparam), wparam);
      return 0;
    }
    if (taskbar_created_ != 0 && message == taskbar_created_) {
      if (added_) add_again();
      return 0;
    }
    // The session may end as far as the program is concerned; it ends when it does end.
    if (message == WM_QUERYENDSESSION) return TRUE;
    // The system may end the process once this returns: the program's exit work (every store
    // saved) is done before it does.
    if (message == WM_ENDSESSION) {
      if (wparam != FALSE && running_) events_->session_ending();
      return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  // `event`: the mouse or notification message; `anchor`: with version 4, where the menu goes.
  // A left button release and a double click count as clicks, so a double click acts three
  // times (release, double click, release) and ends as one click would.
  void icon_event(UINT event, WPARAM anchor) {
    switch (event) {
      case WM_LBUTTONUP:
      case WM_LBUTTONDBLCLK:
      case NIN_KEYSELECT: events_->activated(); return;
      // Version 4 reports a right click (and the menu key) as a context-menu request with the
      // point to show it at; older shells send only the button release.
      case WM_CONTEXTMENU:
        if (version_4_) open_menu({GET_X_LPARAM(anchor), GET_Y_LPARAM(anchor)});
        return;
      case WM_RBUTTONUP:
        if (!version_4_) open_menu(calls_.cursor_position());
        return;
      default: return;
    }
  }

  void open_menu(POINT at) {
    std::vector<TrayMenuItem> items = events_->build_menu();
    if (std::optional<int> chosen = choose_from_tray_menu(calls_, hwnd_, at, items)) events_->menu_item_chosen(*chosen);
  }

  NOTIFYICONDATAW icon_record() const {
    NOTIFYICONDATAW data = notify_icon_add(hwnd_, TRAY_ICON_ID, TRAY_CALLBACK_MSG, icon_, tip_);
    // Version 4 hides the plain tip unless asked to show it.
    data.uFlags |= NIF_SHOWTIP;
    return data;
  }

  bool add_to_shell() {
    HICON previous = icon_;
    bool previous_owned = icon_owned_;
    make_icon();
    NOTIFYICONDATAW data = icon_record();
    bool added = calls_.notify_icon(NIM_ADD, data);
    if (previous_owned) DestroyIcon(previous);
    if (!added) return false;
    NOTIFYICONDATAW version = notify_icon_version_4(hwnd_, TRAY_ICON_ID);
    version_4_ = calls_.notify_icon(NIM_SETVERSION, version);
    return true;
  }

  // A new Explorer knows nothing of the icon. The same broadcast also follows a change of the
  // display scale, when the icon is still there: it then only takes the icon of the new size.
  void add_again() {
    if (add_to_shell()) return;
    NOTIFYICONDATAW data = icon_record();
    calls_.notify_icon(NIM_MODIFY, data);
  }

  // Made anew for each addition: the small-icon size follows the display's scale.
  void make_icon() {
    icon_ = nullptr;
    icon_owned_ = false;
    if (!rgba_.empty()) {
      int size = GetSystemMetrics(SM_CXSMICON);
      if (size <= 0) size = FALLBACK_ICON_SIZE;
      icon_ = make_icon_from_rgba(size, scale_rgba(width_, height_, rgba_, size));
      icon_owned_ = icon_ != nullptr;
    }
    if (icon_ == nullptr) icon_ = LoadIconW(nullptr, STANDARD_APPLICATION_ICON);
  }

  void release_icon() {
    if (icon_owned_) DestroyIcon(icon_);
    icon_ = nullptr;
    icon_owned_ = false;
  }

  ShellCalls& calls_;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> rgba_;
  HWND hwnd_ = nullptr;
  std::shared_ptr<ShellTrayWindow> window_;
  UINT taskbar_created_ = 0;
  TrayEvents* events_ = nullptr;
  std::string tip_;
  HICON icon_ = nullptr;
  bool icon_owned_ = false;
  bool added_ = false;
  bool version_4_ = false;
  bool running_ = false;
  bool quit_requested_ = false;
};

}  // namespace

std::unique_ptr<TrayHost> make_shell_tray_host(int width, int height, std::span<const std::uint8_t> rgba) {
  return make_shell_tray_host(width, height, rgba, system_shell_calls());
}

std::unique_ptr<TrayHost> make_shell_tray_host(int width, int height, std::span<const std::uint8_t> rgba,
                                               ShellCalls& calls) {
  return std::make_unique<ShellTrayHost>(width, height, rgba, calls);
}

}  // namespace hm
