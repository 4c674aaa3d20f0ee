/*
 * Holds the map view and its projection cache. zoom_map and pan_map change the centre and zoom.
 * refresh_projection compares those values, the rectangle and the country list's address against
 * the cache key. When any differ, it projects every polygon into one flat points vector and
 * records each polygon's range, bounding box and fillability. country_at hit-tests against that
 * cache, so it reflects the last refresh, not the current view.
 */
#include "map/map_view.hpp"

#include <algorithm>
#include <limits>

namespace hm {

namespace {

// Keeps the crossing test's divisor away from zero for edges that are nearly horizontal.
constexpr float CROSSING_EPSILON = 1.1920929e-7f;

// Starts from an inverted infinite box so the first point sets every side; for an empty span min
// stays above max and contains() is false.
MapRect bounds_of(std::span<const ScreenPoint> points) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  MapRect r{inf, inf, -inf, -inf};
  for (const ScreenPoint& p : points) {
    r.min_x = std::min(r.min_x, p.x);
    r.min_y = std::min(r.min_y, p.y);
    r.max_x = std::max(r.max_x, p.x);
    r.max_y = std::max(r.max_y, p.y);
  }
  return r;
}

// A polygon with no triangles, or with any index past its last point, is not fillable.
bool indices_within(const MapPolygon& polygon) {
  const std::size_t n = polygon.points.size();
  return !polygon.indices.empty() &&
         std::all_of(polygon.indices.begin(), polygon.indices.end(), [n](std::uint32_t i) { return i < n; });
}

}  // namespace

void reset_map_view(MapView& view) {
  view.center_lon = MAP_START_LON;
  view.center_lat = MAP_START_LAT;
  view.zoom = MAP_START_ZOOM;
}

void zoom_map(MapView& view, float scroll) {
  if (scroll == 0) return;
  // One wheel step at most halves or doubles the zoom before the zoom range applies. Example:
  // scroll 200 gives factor 1.3, so zoom 1 becomes 1.3.
  const float factor = std::clamp(1 + WHEEL_ZOOM_RATE * scroll, 0.5f, 2.0f);
  view.zoom = std::clamp(view.zoom * factor, MAP_MIN_ZOOM, MAP_MAX_ZOOM);
}

void pan_map(MapView& view, float width, float height, float dx, float dy) {
  if (width <= 0 || height <= 0) return;
  // At zoom 1 the rectangle's width spans 360° and its height 180°, as in project, so the map
  // follows the pointer. Example: width 720, zoom 2, dx 10 moves the centre 2.5° west.
  view.center_lon -= dx * 360 / (width * view.zoom);
  view.center_lat += dy * 180 / (height * view.zoom);
  view.center_lat = std::clamp(view.center_lat, -MAP_MAX_LAT, MAP_MAX_LAT);
}

ScreenPoint project(const MapView& view, const MapRect& rect, float lon, float lat) {
  const float sx = rect.width() / 360 * view.zoom;
  const float sy = rect.height() / 180 * view.zoom;
  const float cx = (rect.min_x + rect.max_x) / 2;
  const float cy = (rect.min_y + rect.max_y) / 2;
  // Example: rect 0..720 by 0..360, zoom 1, centre (0,20): point (90, 20) lands at (540, 180).
  return {cx + (lon - view.center_lon) * sx, cy - (lat - view.center_lat) * sy};
}

bool refresh_projection(MapView& view, const std::vector<MapCountry>& countries, const MapRect& rect) {
  // Plain float comparison: a NaN anywhere never matches, so it rebuilds.
  if (view.cache_valid && view.cache_countries == &countries && view.screens.size() == countries.size() &&
      view.cache_rect == rect && view.cache_zoom == view.zoom &&
      view.cache_center_lon == view.center_lon && view.cache_center_lat == view.center_lat)
    return false;
  view.cache_valid = true;
  ++view.cache_serial;
  // The key holds the list's address, so a list changed in place with the same size keeps the old
  // projection.
  view.cache_countries = &countries;
  view.cache_rect = rect;
  view.cache_zoom = view.zoom;
  view.cache_center_lon = view.center_lon;
  view.cache_center_lat = view.center_lat;
  view.points.clear();
  // Inner vectors are reused too: the same map gives the same shape every time.
  view.screens.resize(countries.size());
  for (std::size_t c = 0; c < countries.size(); ++c) {
    const MapCountry& country = countries[c];
    CountryScreen& screen = view.screens[c];
    screen.ranges.clear();
    for (const MapPolygon& polygon : country.polygons) {
      const auto start = static_cast<std::uint32_t>(view.points.size());
      for (const MapPoint& p : polygon.points) view.points.push_back(project(view, rect, p.lon, p.lat));
      const auto end = static_cast<std::uint32_t>(view.points.size());
      // The span is taken after this polygon's pushes, so later growth of points cannot move it
      // before bounds_of reads it.
      const std::span<const ScreenPoint> projected(view.points.data() + start, end - start);
      screen.ranges.push_back({start, end, bounds_of(projected), indices_within(polygon)});
    }
    screen.label = project(view, rect, country.label_lon, country.label_lat);
  }
  return true;
}

bool ring_contains(std::span<const ScreenPoint> ring, ScreenPoint p) {
  bool inside = false;
  const std::size_t n = ring.size();
  // j trails i, starting at the last point, so the closing edge from last to first is tested too;
  // an empty ring never enters the loop and gives false.
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const ScreenPoint& a = ring[i];
    const ScreenPoint& b = ring[j];
    // Only edges straddling the horizontal line through p count; the half-open comparison counts a
    // vertex at p.y on one side only.
    if ((p.y < a.y) != (p.y < b.y)) {
      const float x = (p.y - a.y) * (b.x - a.x) / ((b.y - a.y) + CROSSING_EPSILON) + a.x;
      if (p.x < x) inside = !inside;
    }
  }
  return inside;
}

std::optional<std::size_t> country_at(const MapView& view, ScreenPoint p) {
  for (std::size_t c = 0; c < view.screens.size(); ++c) {
    for (const PolygonScreen& range : view.screens[c].ranges) {
      // Rings of two points or fewer enclose nothing, and the box test skips most polygons before
      // the ring walk.
      if (range.size() <= 2 || !range.bounds.contains(p)) continue;
      if (ring_contains(std::span(view.points).subspan(range.start, range.size()), p)) return c;
    }
  }
  return std::nullopt;
}

}  // namespace hm
