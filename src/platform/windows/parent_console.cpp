#include "platform/parent_console.hpp"

#include <windows.h>

#include <cstdio>

namespace hm {

namespace {

// Whether the program has joined its starter's console, and which streams it gave to it.
bool joined = false;
bool output_to_console = false;
bool error_to_console = false;

// A stream the starter handed over (a file, a pipe or a console) is already open; a windowed
// program started from a console gets none.
bool has_stream(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void attach_parent_console() {
  if (joined) return;
  const bool has_out = has_stream(STD_OUTPUT_HANDLE);
  const bool has_err = has_stream(STD_ERROR_HANDLE);
  if (has_out && has_err) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  joined = true;
  output_to_console = !has_out && std::freopen("CONOUT$", "w", stdout) != nullptr;
  error_to_console = !has_err && std::freopen("CONOUT$", "w", stderr) != nullptr;
  // The error stream unbuffered, as a console program's is.
  if (error_to_console) std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void detach_parent_console() {
  if (!joined) return;
  std::fflush(nullptr);
  if (output_to_console) std::freopen("NUL", "w", stdout);
  if (error_to_console) std::freopen("NUL", "w", stderr);
  // A console ends every process attached to it on Ctrl+C or when it closes.
  FreeConsole();
  joined = output_to_console = error_to_console = false;
}

}  // namespace hm
