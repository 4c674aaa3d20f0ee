/*
 * Builds the dashed arcs the map draws. arc_control_point picks a control point above the middle
 * of two screen points. sample_quadratic turns the two ends and that control point into a polyline
 * along the quadratic curve. for_each_dash walks any polyline and hands each dash to a callback.
 * The functions share no state.
 */
#include "map/map_paths.hpp"

#include <algorithm>
#include <cmath>

namespace hm {

namespace {
constexpr float ARC_RISE = 0.22f;
}  // namespace

ScreenPoint arc_control_point(ScreenPoint home, ScreenPoint target, float top_limit) {
  const float length = std::hypot(target.x - home.x, target.y - home.y);
  // Screen y grows downward, so subtracting lifts the point, and std::max stops it at top_limit.
  // Example: home (0,100), target (300,100): length 300, control point (150, 100 − 66 = 34).
  return {(home.x + target.x) / 2, std::max(top_limit, (home.y + target.y) / 2 - ARC_RISE * length)};
}

std::vector<ScreenPoint> sample_quadratic(ScreenPoint a, ScreenPoint c, ScreenPoint b, int segments) {
  std::vector<ScreenPoint> out;
  out.reserve(static_cast<std::size_t>(segments) + 1);
  for (int k = 0; k <= segments; ++k) {
    // t runs from 0 to 1 inclusive, so the first and last samples are exactly a and b.
    const float t = static_cast<float>(k) / static_cast<float>(segments);
    const float u = 1 - t;
    out.push_back({u * u * a.x + 2 * u * t * c.x + t * t * b.x, u * u * a.y + 2 * u * t * c.y + t * t * b.y});
  }
  return out;
}

void for_each_dash(std::span<const ScreenPoint> polyline, float dash_length, float gap_length,
                   const std::function<void(std::span<const ScreenPoint>)>& dash) {
  if (polyline.size() < 2 || dash_length <= 0 || gap_length < 0) return;
  std::vector<ScreenPoint> piece;
  bool drawing = true;
  float left = dash_length;  // of the current dash or gap
  piece.push_back(polyline[0]);
  for (std::size_t i = 1; i < polyline.size(); ++i) {
    ScreenPoint from = polyline[i - 1];
    const ScreenPoint to = polyline[i];
    float edge = std::hypot(to.x - from.x, to.y - from.y);
    if (!std::isfinite(edge)) {  // a point off every scale: the line breaks there
      piece.clear();
      continue;
    }
    // A break emptied the piece, so a dash in progress restarts on the far side of the break.
    if (drawing && piece.empty()) piece.push_back(from);
    // Each pass ends the current dash or gap partway along the edge. Example: dash 4, gap 2, one
    // edge 10 long: a dash is emitted over 0–4, the gap ends at 6, and the loop stops with the new
    // dash reaching 10 and left 0.
    while (edge > left) {
      const float f = left / edge;
      const ScreenPoint cut{from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f};
      if (drawing) {
        piece.push_back(cut);
        dash(piece);
      }
      edge -= left;
      from = cut;
      drawing = !drawing;
      left = drawing ? dash_length : gap_length;
      if (!drawing && left <= 0) {  // no gap: the next dash starts right here
        drawing = true;
        left = dash_length;
      }
      if (drawing) piece.assign(1, cut);
    }
    left -= edge;
    if (drawing) piece.push_back(to);
  }
  // left below dash_length means the open dash has some length; in the example above it emits
  // 6–10.
  if (drawing && left < dash_length) dash(piece);  // the last dash, cut short by the end
}

}  // namespace hm
