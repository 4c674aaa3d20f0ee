#include "ui/shell/windows.hpp"

namespace hm {

void draw_windows(FirewallApp&, FrameContext&) {}

}  // namespace hm
