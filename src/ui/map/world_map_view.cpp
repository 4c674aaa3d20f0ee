#include "ui/map/world_map_view.hpp"

namespace hm {

void draw_world_map(FirewallApp&) {}

}  // namespace hm
