#pragma once
// A top-level window of the program's own that is never shown. Such windows hear the system's
// broadcasts (the taskbar made again, the end of the session), which a message-only window
// does not.
#include <windows.h>

namespace hm {

// Registers `class_name` with `procedure` when no window of this process registered it before,
// and makes a window of it with `context` as its creation parameter. Null when it cannot.
HWND create_hidden_window(const wchar_t* class_name, WNDPROC procedure, void* context);

}  // namespace hm
