#include "ui/shell/confirm_windows.hpp"

namespace hm {

void show_confirm_windows(FirewallApp&) {}

}  // namespace hm
