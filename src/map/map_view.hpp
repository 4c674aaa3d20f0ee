#pragma once
// The world map's view: where it looks (centre and zoom), the equirectangular projection of
// the countries into the map rectangle with its cache, and which country lies under a point.
// Toolkit-free, so the geometry can be tested on its own.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "map/world_map.hpp"

namespace hm {

inline constexpr float MAP_MIN_ZOOM = 0.5f;
inline constexpr float MAP_MAX_ZOOM = 16.0f;
inline constexpr float WHEEL_ZOOM_RATE = 0.0015f;  // per point of scroll
inline constexpr float MAP_MAX_LAT = 85.0f;
inline constexpr float MAP_START_LON = 0.0f;
inline constexpr float MAP_START_LAT = 20.0f;
inline constexpr float MAP_START_ZOOM = 1.0f;

struct ScreenPoint {
  float x = 0, y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

struct MapRect {
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  float width() const { return max_x - min_x; }
  float height() const { return max_y - min_y; }
  // Edges count as meeting.
  bool meets(const MapRect& other) const {
    return min_x <= other.max_x && other.min_x <= max_x && min_y <= other.max_y && other.min_y <= max_y;
  }
  bool contains(ScreenPoint p) const { return p.x >= min_x && p.x <= max_x && p.y >= min_y && p.y <= max_y; }
  bool operator==(const MapRect&) const = default;
};

// One polygon's projected points: `points[start, end)` of the view, their bounding box, and
// whether its stored triangles all name points of the ring (only those are filled).
struct PolygonScreen {
  std::uint32_t start = 0, end = 0;
  MapRect bounds;
  bool fillable = false;
  std::uint32_t size() const { return end - start; }
};

struct CountryScreen {
  std::vector<PolygonScreen> ranges;
  ScreenPoint label;
};

// The live connections of one country as the map shows them.
struct CountryTraffic {
  std::uint32_t connections = 0;
  std::vector<std::string> process_names;  // distinct, in the order the table yields them
  std::vector<std::string> exe_paths;      // distinct, as held
  std::vector<std::uint32_t> asns;         // distinct
};

// A country's marker flags, worked out again every frame from the rules and the focus process:
// one of the country's connections belongs to the focus process, has a blocked AS number, or
// runs a watched executable.
struct MarkerFlags {
  bool focus = false;
  bool isp_block = false;
  bool watched = false;
};

struct ExeTraffic {
  std::uint32_t connections = 0;
  std::string first_process_name;  // the first non-empty one in table order
  std::size_t first_name_at = 0;   // where in the table it was met
};

// The connection table summed up per country and per executable, built with the table.
struct TrafficSummary {
  std::unordered_map<std::string, CountryTraffic> countries;  // by country text as held
  std::unordered_map<std::string, ExeTraffic> exes;           // by executable path as held
  std::uint32_t max_count = 1;                                // the largest count, 1 when no connection has a country
};

struct MapView {
  // The projection cache: every polygon point of every country, in list order.
  std::vector<ScreenPoint> points;
  std::vector<CountryScreen> screens;  // one per country of the map
  bool cache_valid = false;
  std::uint64_t cache_serial = 0;  // counts the rebuilds of the lists
  const std::vector<MapCountry>* cache_countries = nullptr;  // the list the cache was made of
  MapRect cache_rect;
  float cache_zoom = 0;
  float cache_center_lon = 0, cache_center_lat = 0;

  float center_lon = MAP_START_LON;  // not limited
  float center_lat = MAP_START_LAT;  // kept within ±MAP_MAX_LAT by panning
  float zoom = MAP_START_ZOOM;
  std::optional<std::string> hovered;  // the country under the pointer this frame
  // The country of the open context menu, kept while the menu stays open.
  std::optional<std::string> menu_country;
  // A pulse ran in the last frame, so the next frame should come soon.
  bool animating = false;
};

// The countries of the focus process's live connections, with the key they were built for.
struct FocusCountryCache {
  bool valid = false;
  std::string exe;
  std::uint64_t generation = 0;
  std::set<std::string> countries;  // upper case, sorted
};

// Centre (0, 20) and zoom 1; the cache rebuilds itself because its key no longer matches.
void reset_map_view(MapView& view);

// Zooms about the centre of the rectangle by a scroll of `scroll` points (positive zooms in).
void zoom_map(MapView& view, float scroll);

// Moves the view with a pointer movement of (dx, dy) points over a rectangle of the given size.
void pan_map(MapView& view, float width, float height, float dx, float dy);

ScreenPoint project(const MapView& view, const MapRect& rect, float lon, float lat);

// Rebuilds the projection cache when the rectangle, zoom or centre differ from its key.
// True when it was rebuilt.
bool refresh_projection(MapView& view, const std::vector<MapCountry>& countries, const MapRect& rect);

// Even-odd crossing test of a closed ring.
bool ring_contains(std::span<const ScreenPoint> ring, ScreenPoint p);

// The index of the first country (then polygon) of the cache that holds the point.
std::optional<std::size_t> country_at(const MapView& view, ScreenPoint p);

}  // namespace hm
