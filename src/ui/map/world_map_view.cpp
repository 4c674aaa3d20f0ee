#include "ui/map/world_map_view.hpp"

#include <imgui.h>

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/map_actions.hpp"
#include "app/map_frame_data.hpp"
#include "ui/map/map_cards.hpp"
#include "ui/map/map_layers.hpp"
#include "ui/widgets.hpp"

namespace hm {

namespace {

constexpr const char* MAP_INTERACTION_ID = "##world_map";
constexpr const char* MAP_MENU_ID = "##map_menu";

struct MapInteraction {
  bool hovered = false;
  bool held = false;
  bool clicked = false;  // pressed and released without dragging
};

// One interaction over the whole map, under the cards: buttons drawn later on top of it take
// the pointer from it.
MapInteraction register_interaction(const ImRect& bounds) {
  const ImGuiID id = ImGui::GetCurrentWindow()->GetID(MAP_INTERACTION_ID);
  ImGui::ItemSize(bounds);
  MapInteraction out;
  if (!ImGui::ItemAdd(bounds, id)) return out;
  const bool released = ImGui::ButtonBehavior(
      bounds, id, &out.hovered, &out.held, ImGuiButtonFlags_MouseButtonLeft | int{ImGuiButtonFlags_AllowItemOverlap});
  ImGui::SetItemAllowOverlap();
  ImGui::SetItemUsingMouseWheel();
  const ImGuiIO& io = ImGui::GetIO();
  out.clicked =
      released && io.MouseDragMaxDistanceSqr[ImGuiMouseButton_Left] < io.MouseDragThreshold * io.MouseDragThreshold;
  return out;
}

// The wheel in points, as far as the toolkit scrolls a window for it, while the pointer is
// over the map and no other window lies on top of it there.
float wheel_scroll_points(const MapRect& rect) {
  const ImGuiIO& io = ImGui::GetIO();
  if (io.MouseWheel == 0 || !ImGui::IsMousePosValid()) return 0;
  if (!rect.contains({io.MousePos.x, io.MousePos.y})) return 0;
  if (!ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup |
                              ImGuiHoveredFlags_AllowWhenBlockedByActiveItem))
    return 0;
  const float step =
      std::floor(std::min(5 * ImGui::GetFontSize(), ImGui::GetCurrentWindow()->InnerRect.GetHeight() * 0.67f));
  return io.MouseWheel * step;
}

void hit_test(FirewallApp& app, const MapInteraction& interaction) {
  MapView& view = app.map_view;
  view.hovered.reset();
  if (!interaction.hovered || !ImGui::IsMousePosValid()) return;
  const ImVec2 pointer = ImGui::GetIO().MousePos;
  if (const auto index = country_at(view, {pointer.x, pointer.y}))
    view.hovered = std::string((*app.world_map)[*index].code_text());
}

// The menu keeps the country that was under the pointer when it opened.
void context_menu(FirewallApp& app, const MapFrameData& frame, bool secondary_click) {
  MapView& view = app.map_view;
  if (secondary_click) {
    view.menu_country = view.hovered;
    if (view.menu_country) ImGui::OpenPopup(MAP_MENU_ID);
  }
  if (!ImGui::BeginPopup(MAP_MENU_ID)) {
    view.menu_country.reset();
    return;
  }
  MapMenuRequests requests;
  if (view.menu_country) {
    country_context_menu(country_display_name(*app.world_map, *view.menu_country),
                         country_blocked_exactly(frame.rules, *view.menu_country), requests);
  } else {
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
  if (!view.menu_country) return;
  const std::string code = *view.menu_country;
  if (requests.toggle) toggle_country_with_undo(app, code);
  if (requests.select) select_country(app, code);
}

}  // namespace

void draw_world_map(FirewallApp& app, CachedLayer& country_layer) {
  MapView& view = app.map_view;
  const std::vector<MapCountry>& countries = *app.world_map;
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 available = ImGui::GetContentRegionAvail();
  const ImVec2 max(min.x + std::max(0.0f, available.x), min.y + std::max(0.0f, available.y));
  const MapRect rect{min.x, min.y, max.x, max.y};
  ImDrawList& draw = *ImGui::GetWindowDrawList();
  draw.PushClipRect(min, max, true);

  const MapInteraction interaction = register_interaction(ImRect(min, max));
  zoom_map(view, wheel_scroll_points(rect));
  if (interaction.held && ImGui::IsMouseDown(ImGuiMouseButton_Left) && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
    const ImVec2 delta = ImGui::GetIO().MouseDelta;
    pan_map(view, rect.width(), rect.height(), delta.x, delta.y);
  }
  const MapFrameData frame = gather_map_frame(app);
  refresh_projection(view, countries, rect);
  hit_test(app, interaction);

  // The hover text lies under the legend and the cards, but is painted after them: a country
  // under a card is not the one the pointer shows.
  enum Layer { MAP_LAYER, HOVER_LAYER, TOP_LAYER };
  ImDrawListSplitter layers;
  layers.Split(&draw, 3);
  layers.SetCurrentChannel(&draw, MAP_LAYER);
  const MapScene scene{draw, rect, countries, view, frame, focus_countries(app, frame), app.selected_country};
  paint_country_layer(scene, country_layer);
  const TrafficPaint traffic = paint_traffic(scene, app.alert_view, ImGui::GetTime());

  if (interaction.clicked) click_map_country(app, view.hovered);
  context_menu(app, frame, interaction.hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Right));
  layers.SetCurrentChannel(&draw, TOP_LAYER);
  // The change toast's bar lies over the map's lower edge: the legend stands above it.
  MapScene legend_scene = scene;
  legend_scene.rect.max_y -= app.layout.toast_height;
  paint_legend(legend_scene, frame.nothing_filtered, frame.partly_filtered);
  draw.PopClipRect();
  view.animating = traffic.selected_marker_drawn || frame.focus_exe.has_value();

  const std::optional<ImRect> cards[] = {draw_country_card(app, frame, min), draw_process_card(app, frame, min)};
  if (interaction.hovered && ImGui::IsMousePosValid()) {
    const ImVec2 pointer = ImGui::GetIO().MousePos;
    if (std::none_of(std::begin(cards), std::end(cards),
                     [&](const std::optional<ImRect>& card) { return card && card->Contains(pointer); })) {
      layers.SetCurrentChannel(&draw, HOVER_LAYER);
      draw.PushClipRect(min, max, true);
      paint_hover_text(scene, {pointer.x, pointer.y});
      draw.PopClipRect();
    }
  }
  layers.Merge(&draw);
}

void reset_view_button(MapView& view) {
  if (ui::button("Reset view")) reset_map_view(view);
}

}  // namespace hm
