#pragma once
// The system's own description of an error code.
#include <string>

#include <windows.h>

namespace hm {

// The message of `code` from the system's table, or from `module`'s table when given (WinHTTP
// keeps its own), without its line break; "error {code}" when neither knows it.
std::string system_error_text(DWORD code, HMODULE module = nullptr);

// The same without the full stop the system's messages end in, for texts that go on after it.
std::string system_error_phrase(DWORD code);

}  // namespace hm
