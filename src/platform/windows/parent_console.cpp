#include "platform/parent_console.hpp"

#include <windows.h>

#include <cstdio>

namespace hm {

namespace {

// A stream the starter handed over (a file, a pipe or a console) is already open; a windowed
// program started from a console gets none.
bool has_stream(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void attach_parent_console() {
  const bool has_out = has_stream(STD_OUTPUT_HANDLE);
  const bool has_err = has_stream(STD_ERROR_HANDLE);
  if (has_out && has_err) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // The error stream unbuffered, as a console program's is.
  if (!has_out) std::freopen("CONOUT$", "w", stdout);
  if (!has_err && std::freopen("CONOUT$", "w", stderr)) std::setvbuf(stderr, nullptr, _IONBF, 0);
}

}  // namespace hm
