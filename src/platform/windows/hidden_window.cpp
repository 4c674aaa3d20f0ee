/*
 * Makes invisible top-level windows. create_hidden_window registers the class and creates the
 * window. start_hidden_window does that on a detached thread and blocks on a promise until the
 * window exists or has failed.
 */
#include "platform/windows/hidden_window.hpp"

#include <future>
#include <utility>

#include "core/threads.hpp"

namespace hm {

HWND create_hidden_window(const wchar_t* class_name, WNDPROC procedure, void* context) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = class_name;
  // Fails harmlessly when an earlier window of the class registered it.
  RegisterClassExW(&window_class);
  return CreateWindowExW(0, class_name, L"", 0, 0, 0, 0, 0, nullptr, nullptr, instance, context);
}

namespace {

void run_hidden_window(const wchar_t* class_name, WNDPROC procedure, std::shared_ptr<void> context,
                       std::promise<HWND> made) {
  HWND hwnd = create_hidden_window(class_name, procedure, context.get());
  // Set before the message loop, so the waiting starter returns as soon as the window is made or
  // has failed.
  made.set_value(hwnd);
  if (hwnd == nullptr) return;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
}

}  // namespace

HWND start_hidden_window(std::string_view what, const wchar_t* class_name, WNDPROC procedure,
                         std::shared_ptr<void> context) {
  std::promise<HWND> made;
  std::future<HWND> window = made.get_future();
  start_detached_thread(what, run_hidden_window, class_name, procedure, std::move(context), std::move(made));
  return window.get();
}

}  // namespace hm
