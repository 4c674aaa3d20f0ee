#include "platform/state_folder.hpp"

#include <cstdlib>

namespace hm {

// $XDG_STATE_HOME/harrowmark, else ~/.local/state/harrowmark, else /var/lib/harrowmark; a
// variable that is not an absolute path counts as unset.
std::filesystem::path program_state_folder() {
  const char* state_home = std::getenv("XDG_STATE_HOME");
  if (state_home && *state_home == '/') return std::filesystem::path(state_home) / "harrowmark";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::filesystem::path(home) / ".local" / "state" / "harrowmark";
  return "/var/lib/harrowmark";
}

}  // namespace hm
