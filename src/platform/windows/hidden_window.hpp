#pragma once
// A top-level window of the program's own that is never shown. Such windows hear the system's
// broadcasts (the taskbar made again, the end of the session), which a message-only window
// does not.
#include <windows.h>

#include <memory>
#include <string_view>

namespace hm {

// Registers `class_name` with `procedure` when no window of this process registered it before,
// and makes a window of it with `context` as its creation parameter. Null when it cannot.
HWND create_hidden_window(const wchar_t* class_name, WNDPROC procedure, void* context);

// Makes such a window, with `context` as its creation parameter, on a thread of its own (named
// `what` in a fatal error), which then runs the window's messages until it is destroyed and keeps
// `context` alive until then. Returns the window once it is made, or null when it cannot be.
HWND start_hidden_window(std::string_view what, const wchar_t* class_name, WNDPROC procedure,
                         std::shared_ptr<void> context);

}  // namespace hm
