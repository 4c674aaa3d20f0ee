#include "ui/panels/import_window.hpp"

namespace hm {

void show_import_window(FirewallApp&) {}

}  // namespace hm
