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
// the focus process's watch snapshots learned.
void paint_country_layer(const MapScene& scene);

// What the traffic layer reports back: a pulse that wants the next frame soon.
struct TrafficPaint {
  bool selected_marker_drawn = false;
};

// Markers and arcs of the live connections, the selected country's pulsing marker, the dashed
// arcs of recent alerts and the home marker.
TrafficPaint paint_traffic(const MapScene& scene, const std::vector<Alert>& alerts, double ui_time);

// The one-line hover text beside the pointer.
void paint_hover_text(const MapScene& scene, ScreenPoint pointer);

// The box in the bottom-left corner that names the marker colours.
void paint_legend(const MapScene& scene);

// The index of the country with this code (exact, two bytes), if the map has one.
std::optional<std::size_t> map_country_index(const std::vector<MapCountry>& countries, std::string_view code);

inline ImVec2 to_imvec(ScreenPoint p) { return ImVec2(p.x, p.y); }

}  // namespace hm
