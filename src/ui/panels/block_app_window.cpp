#include "ui/panels/block_app_window.hpp"

namespace hm {

void show_block_app_window(FirewallApp&) {}

}  // namespace hm
