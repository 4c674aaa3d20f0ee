/*
 * Reads the TokenElevation flag from this process's own token and closes the token before
 * answering; a failure to open or read it counts as not elevated.
 */
#include "platform/windows/process_elevation.hpp"

#include <windows.h>

namespace hm {

bool process_is_elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool read = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != 0;
  CloseHandle(token);
  return read && elevation.TokenIsElevated != 0;
}

}  // namespace hm
