#pragma once
// Curves and dashes of the map: the arcs that bow up from the home country, and dashed
// strokes along a polyline.
#include <functional>
#include <span>
#include <vector>

#include "map/map_view.hpp"

namespace hm {

// The control point of the arc from `home` to `target`: halfway across, raised by 0.22 of the
// arc's length, never above `top_limit`.
ScreenPoint arc_control_point(ScreenPoint home, ScreenPoint target, float top_limit);

// B(t) = (1 − t)² a + 2 (1 − t) t c + t² b at t = k / segments for k = 0…segments.
std::vector<ScreenPoint> sample_quadratic(ScreenPoint a, ScreenPoint c, ScreenPoint b, int segments);

// Calls `dash` with each dash of the polyline: pieces `dash_length` long separated by gaps of
// `gap_length`, the pattern starting at the first point and running on across corners.
void for_each_dash(std::span<const ScreenPoint> polyline, float dash_length, float gap_length,
                   const std::function<void(std::span<const ScreenPoint>)>& dash);

}  // namespace hm
