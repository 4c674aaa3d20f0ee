#pragma once
// The painted layers of the world map, bottom to top: the countries, then the traffic (markers,
// arcs, alert arcs, the home marker, the hover text) and the legend. All of it goes through
// the map's draw list, clipped to the map rectangle.
#include <imgui.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/map_frame_data.hpp"
#include "map/map_view.hpp"
#include "ui/cached_layer.hpp"

namespace hm {

// What every layer paints from in one frame.
struct MapScene {
  ImDrawList& draw;
  MapRect rect;
  const std::vector<MapCountry>& countries;
  const MapView& view;
  const MapFrameData& frame;
  const std::set<std::string>& focus_countries;
  const std::optional<std::string>& selected;
};

// The background, the country fills and outlines, then the dashed outlines of the countries
// the focus process's watch snapshots learned: into `layer` when what they show changed, and
// the layer into the scene's draw list.
void paint_country_layer(const MapScene& scene, CachedLayer& layer);

// What the traffic layer reports back: a pulse that wants the next frame soon.
struct TrafficPaint {
  bool selected_marker_drawn = false;
};

// Markers and arcs of the live connections, the selected country's pulsing marker, the dashed
// arcs of recent alerts and the home marker.
TrafficPaint paint_traffic(const MapScene& scene, const std::vector<Alert>& alerts, double ui_time);

// The hover text beside the pointer, turned and wrapped to stay inside the map.
void paint_hover_text(const MapScene& scene, ScreenPoint pointer);

// The box in the bottom-left corner that names the marker colours; while nothing is filtered (or
// not all) a last row says so, as two of the colours name blocks.
void paint_legend(const MapScene& scene, bool nothing_filtered, bool partly_filtered);

// How a country's marker and arc look: the dot's alpha (none: no dot), the arc's alpha and
// width. The selected country's own dot is left out; a focus process decides the arcs.
struct MarkerLook {
  std::optional<std::uint8_t> dot_alpha;
  std::uint8_t arc_alpha = 0;
  float arc_width = 0;
};
MarkerLook marker_look(bool any_selected, bool selected, bool focus_active, bool marker_focus);

// The map countries of the newest alerts that get a dashed arc: among the first 50 alerts, the
// open or blocked ones, one arc per country, in alert order.
std::vector<std::size_t> alert_arc_countries(const std::vector<Alert>& alerts,
                                             const std::vector<MapCountry>& countries);

// Where arcs start: the home country's label point, or longitude 0, latitude 0 when the map has
// no such country.
ScreenPoint home_point(const std::vector<MapCountry>& countries, const MapView& view, const MapRect& rect,
                       std::string_view home_country);

// The index of the country with this code (exact, two bytes), if the map has one.
std::optional<std::size_t> map_country_index(const std::vector<MapCountry>& countries, std::string_view code);

inline ImVec2 to_imvec(ScreenPoint p) { return ImVec2(p.x, p.y); }

}  // namespace hm
