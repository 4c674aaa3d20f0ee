/*
 * A ShellCalls double that returns the answers a test puts in its public fields and records what
 * each call was handed. All recording goes through one mutex, so calls may come from another
 * thread while the test reads copies through notifies, appends and menu_calls. Each menu-related
 * call also appends a short word through log, so a test can check the order of create, append,
 * foreground, track, post and destroy. hold_removals and release_removals let a test block
 * NIM_DELETE calls until it chooses.
 */
#pragma once
// Shell and menu calls that record what they are handed and answer as a test sets them.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/windows/shell_calls.hpp"

namespace hm::test {

struct NotifyCall {
  DWORD message = 0;
  NOTIFYICONDATAW data{};
  // Empty when the window no longer existed, since the name buffer starts zeroed and GetClassNameW
  // then writes nothing.
  std::wstring window_class;  // of data.hWnd, while it still existed
};

struct AppendCall {
  UINT flags = 0;
  UINT_PTR id = 0;
  std::wstring text;
  bool has_text = false;
  bool operator==(const AppendCall&) const = default;
};

class RecordingShellCalls final : public ShellCalls {
 public:
  // Answers.
  bool add_result = true;
  bool version_result = true;
  bool modify_result = true;
  // A distinct handle, so destroy_menu can tell this menu ("destroy") from any other ("destroy
  // other").
  HMENU menu_to_give = reinterpret_cast<HMENU>(0x4D31);
  int chosen_id = 0;
  POINT cursor{7, 9};

  bool notify_icon(DWORD message, NOTIFYICONDATAW& data) override {
    wchar_t name[64] = {};
    // The class name is read before the lock is taken, so the system call is never made while
    // holding the mutex.
    GetClassNameW(data.hWnd, name, 64);
    std::unique_lock lock(mutex_);
    // The condition-variable wait releases the mutex while blocked, so other recorded calls go on.
    // A held removal is recorded only after it is released.
    if (message == NIM_DELETE) removals_released_.wait(lock, [&] { return !removals_held_; });
    notifies_.push_back({message, data, name});
    switch (message) {
      case NIM_ADD: return add_result;
      case NIM_SETVERSION: return version_result;
      case NIM_MODIFY: return modify_result;
      default: return true;
    }
  }
  HMENU create_popup_menu() override {
    // log takes the mutex itself, so it is called before any lock_guard here; the mutex is not
    // recursive and a nested lock would deadlock.
    log("create");
    return menu_to_give;
  }
  bool append_menu(HMENU menu, UINT flags, UINT_PTR id, const wchar_t* text) override {
    log("append");
    std::lock_guard lock(mutex_);
    appended_menu_ = menu;
    // has_text tells a null text pointer apart from an empty string.
    appends_.push_back({flags, id, text != nullptr ? std::wstring(text) : std::wstring(), text != nullptr});
    return true;
  }
  bool set_foreground_window(HWND window) override {
    log("foreground");
    std::lock_guard lock(mutex_);
    foreground_ = window;
    return true;
  }
  int track_popup_menu(HMENU, UINT flags, int x, int y, HWND owner) override {
    log("track");
    std::lock_guard lock(mutex_);
    track_flags_ = flags;
    track_at_ = {x, y};
    track_owner_ = owner;
    return chosen_id;
  }
  bool post_message(HWND window, UINT message, WPARAM, LPARAM) override {
    // "post null" only for WM_NULL sent to a real window; anything else is "post other".
    log(message == WM_NULL && window != nullptr ? "post null" : "post other");
    return true;
  }
  bool destroy_menu(HMENU menu) override {
    log(menu == menu_to_give ? "destroy" : "destroy other");
    return true;
  }
  POINT cursor_position() override { return cursor; }

  // While held, a removal (NIM_DELETE) waits, unrecorded, until the removals are released.
  void hold_removals() {
    std::lock_guard lock(mutex_);
    removals_held_ = true;
  }
  void release_removals() {
    {
      std::lock_guard lock(mutex_);
      removals_held_ = false;
    }
    removals_released_.notify_all();
  }

  std::vector<NotifyCall> notifies() const {
    std::lock_guard lock(mutex_);
    return notifies_;
  }
  std::vector<AppendCall> appends() const {
    std::lock_guard lock(mutex_);
    return appends_;
  }
  std::vector<std::string> menu_calls() const {
    std::lock_guard lock(mutex_);
    return menu_calls_;
  }
  HMENU appended_menu() const { return appended_menu_; }
  HWND foreground() const { return foreground_; }
  UINT track_flags() const { return track_flags_; }
  POINT track_at() const { return track_at_; }
  HWND track_owner() const { return track_owner_; }

 private:
  void log(const char* what) {
    std::lock_guard lock(mutex_);
    menu_calls_.emplace_back(what);
  }

  // Mutable so the const copying getters can lock it.
  mutable std::mutex mutex_;
  std::condition_variable removals_released_;
  bool removals_held_ = false;
  std::vector<NotifyCall> notifies_;
  std::vector<AppendCall> appends_;
  std::vector<std::string> menu_calls_;
  HMENU appended_menu_ = nullptr;
  HWND foreground_ = nullptr;
  UINT track_flags_ = 0;
  POINT track_at_{};
  HWND track_owner_ = nullptr;
};

}  // namespace hm::test
