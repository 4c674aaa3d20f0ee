#include "platform/data_folder_claim.hpp"

#include <windows.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <thread>
#include <utility>

#include "platform/windows/hidden_window.hpp"
#include "platform/windows/wide_text.hpp"

namespace hm {

namespace {

constexpr const wchar_t* LOCK_FILE_NAME = L"instance.lock";
constexpr const wchar_t* INSTANCE_WINDOW_CLASS = L"HarrowmarkInstance";
constexpr UINT SHOW_WINDOW_MSG = WM_APP + 3;
constexpr LRESULT SHOW_WINDOW_ANSWER = 0x484D;  // "HM": the window is the program's
// How often a start whose running program is not ready to be asked yet looks again.
constexpr std::chrono::milliseconds ASK_AGAIN{50};

struct InstanceWindow {
  std::function<void()> show_window;
};

LRESULT CALLBACK instance_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* state = reinterpret_cast<InstanceWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (message == WM_NCDESTROY) SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  if (state != nullptr && message == SHOW_WINDOW_MSG) {
    state->show_window();
    return SHOW_WINDOW_ANSWER;
  }
  if (message == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

class LockFile final : public DataFolderClaim {
 public:
  LockFile(HANDLE file, HWND window) : file_(file), window_(window) {}
  ~LockFile() override {
    if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);  // deletes the file
  }

 private:
  HANDLE file_;
  HWND window_;
};

std::unique_ptr<DataFolderClaim> unguarded() { return std::make_unique<LockFile>(INVALID_HANDLE_VALUE, nullptr); }

// Who holds the folder, written in the lock file as "{process id} {window handle}": a later start
// asks that window, once it has checked that it is still the holder's own.
struct Holder {
  DWORD process_id = 0;
  HWND window = nullptr;
};

bool write_holder(HANDLE file, HWND window) {
  const std::string text =
      std::to_string(GetCurrentProcessId()) + " " + std::to_string(reinterpret_cast<std::uintptr_t>(window));
  DWORD written = 0;
  return SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(file) &&
         WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

// None while the holder has not written itself in yet.
std::optional<Holder> read_holder(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  char text[48] = {};
  DWORD got = 0;
  const bool read = ReadFile(file, text, sizeof text - 1, &got, nullptr);
  CloseHandle(file);
  if (!read || got == 0) return std::nullopt;
  const char* end = text + got;
  DWORD id = 0;
  std::uintptr_t window = 0;
  auto [after_id, id_error] = std::from_chars(text, end, id);
  if (id_error != std::errc() || after_id == end || *after_id != ' ') return std::nullopt;
  auto [after_window, window_error] = std::from_chars(after_id + 1, end, window);
  if (window_error != std::errc() || after_window != end || id == 0 || window == 0) return std::nullopt;
  return Holder{id, reinterpret_cast<HWND>(window)};
}

// Whether `holder.window` is the instance window of `holder.process_id` (a handle may have been
// given to another window since).
bool holder_window(const Holder& holder) {
  DWORD owner = 0;
  wchar_t name[64] = {};
  return GetWindowThreadProcessId(holder.window, &owner) != 0 && owner == holder.process_id &&
         GetClassNameW(holder.window, name, 64) > 0 && std::wstring_view(name) == INSTANCE_WINDOW_CLASS;
}

struct Asked {
  bool shown = false;
  bool not_ready = false;  // the holder has not written itself in yet, or is ending
  std::string reason;
};

Asked ask_to_show(const std::wstring& lock_path, std::chrono::milliseconds wait) {
  const std::optional<Holder> holder = read_holder(lock_path);
  if (!holder) return {false, true, "instance.lock names no program"};
  // Gone with a holder that is ending: the folder is tried again.
  if (!holder_window(*holder)) return {false, true, "its window is gone"};
  // The start the user just made may bring a window to the front; it lets the holder do so.
  AllowSetForegroundWindow(holder->process_id);
  DWORD_PTR answer = 0;
  const UINT limit = static_cast<UINT>(std::max<std::int64_t>(wait.count(), 1));
  if (!SendMessageTimeoutW(holder->window, SHOW_WINDOW_MSG, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, limit, &answer) ||
      answer != static_cast<DWORD_PTR>(SHOW_WINDOW_ANSWER))
    return {false, false, "it did not answer"};
  return {true, false, {}};
}

// A lock file being deleted (its holder has just ended) refuses to open as access denied, as a
// folder the user may not write in does; only the first is there to be seen.
bool delete_pending(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES || GetLastError() == ERROR_ACCESS_DENIED;
}

}  // namespace

std::expected<std::unique_ptr<DataFolderClaim>, ClaimRefused> claim_data_folder(
    const std::filesystem::path& folder, std::function<void()> show_window, std::chrono::milliseconds answer_wait) {
  const std::wstring lock_path = (folder / LOCK_FILE_NAME).wstring();
  const auto deadline = std::chrono::steady_clock::now() + answer_wait;
  auto time_left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  while (true) {
    // No write sharing: a second holder cannot open it. Read sharing lets a later start read who
    // holds it; the file goes when its handle closes, also when the process is killed.
    HANDLE file = CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      const HWND hwnd = start_hidden_window("instance window", INSTANCE_WINDOW_CLASS, instance_procedure,
                                            std::make_shared<InstanceWindow>(InstanceWindow{std::move(show_window)}));
      // Without its window, or where it cannot write itself in, the program runs unasked, still
      // holding the folder.
      if (hwnd != nullptr) (void)write_holder(file, hwnd);
      return std::make_unique<LockFile>(file, hwnd);
    }
    const DWORD error = GetLastError();
    const bool taken = error == ERROR_SHARING_VIOLATION;
    if (!taken && !(error == ERROR_ACCESS_DENIED && delete_pending(lock_path))) return unguarded();
    std::string reason;
    if (taken) {
      Asked asked = ask_to_show(lock_path, std::max(time_left(), std::chrono::milliseconds(1)));
      if (asked.shown) return std::unexpected(ClaimRefused{true, {}});
      if (!asked.not_ready) return std::unexpected(ClaimRefused{false, std::move(asked.reason)});
      reason = std::move(asked.reason);
    }
    // A holder that never gets ready to be asked is one that cannot be reached; a lock file that
    // stays on its way out is let be.
    if (time_left().count() <= 0) {
      if (!taken) return unguarded();
      return std::unexpected(ClaimRefused{false, std::move(reason)});
    }
    std::this_thread::sleep_for(ASK_AGAIN);
  }
}

void tell_start_refused(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(title).c_str(), MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
}

}  // namespace hm
