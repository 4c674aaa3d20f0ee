#include "platform/state_folder.hpp"

#include <cstdlib>
#include <optional>

namespace hm {

namespace {

// The variable's value when it is an absolute path; a value that is not counts as unset.
std::optional<std::filesystem::path> absolute_env(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  if (value == nullptr) return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

// %LOCALAPPDATA%\harrowmark: the user's own state, kept off roaming profiles. Without it, the
// machine's %ProgramData%\harrowmark.
std::filesystem::path program_state_folder() {
  if (auto local = absolute_env(L"LOCALAPPDATA")) return *local / L"harrowmark";
  if (auto machine = absolute_env(L"ProgramData")) return *machine / L"harrowmark";
  return std::filesystem::path(L"C:\\ProgramData\\harrowmark");
}

}  // namespace hm
