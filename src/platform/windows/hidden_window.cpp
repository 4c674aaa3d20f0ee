#include "platform/windows/hidden_window.hpp"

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

}  // namespace hm
