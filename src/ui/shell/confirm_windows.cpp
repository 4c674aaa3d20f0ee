#include "ui/shell/confirm_windows.hpp"

namespace hm {

void show_allowlist_confirm(FirewallApp&) {}
void show_persistent_confirm(FirewallApp&) {}
void show_leftover_rules_window(FirewallApp&) {}
void show_clear_all_confirm(FirewallApp&) {}

}  // namespace hm
