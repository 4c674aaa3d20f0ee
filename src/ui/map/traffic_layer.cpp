// The traffic on top of the countries: markers and arcs from the home country, the selected
// country's pulse, the dashed arcs of recent alerts, the home marker, the hover text and the
// legend.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <unordered_set>

#include "core/text.hpp"
#include "map/map_paths.hpp"
#include "ui/fonts.hpp"
#include "ui/map/map_layers.hpp"
#include "ui/palette.hpp"
#include "ui/text_fit.hpp"

namespace hm {

namespace {

constexpr float MARKER_RADIUS = 3.5f;
constexpr float ARC_TOP_MARGIN = 4.0f;
constexpr float WATCHED_UNDERLAY_EXTRA_WIDTH = 1.4f;
constexpr double SELECTED_PULSE_PERIOD_SECS = 1.2;
constexpr std::size_t MAX_ALERT_ARCS = 50;
constexpr int ALERT_ARC_SEGMENTS = 36;
constexpr float ALERT_DASH = 6.0f;
constexpr float ALERT_GAP = 4.0f;
constexpr float ALERT_DOT_RADIUS = 3.2f;
constexpr float HOME_RADIUS = 4.5f;
constexpr float HOVER_TEXT_OFFSET = 12.0f;
constexpr float HOVER_FONT_PX = 13.0f;

bool is_selected(const MapScene& scene, std::string_view code) {
  return scene.selected && ascii_iequals(code, *scene.selected);
}

void paint_arc(const MapScene& scene, ScreenPoint home, ScreenPoint target, ImU32 colour, float width) {
  // arc_control_point gets the map's top plus ARC_TOP_MARGIN along with both ends; the same call
  // in paint_alert_arcs keeps dashed alert arcs on the path of the solid ones.
  const ScreenPoint control = arc_control_point(home, target, scene.rect.min_y + ARC_TOP_MARGIN);
  scene.draw.AddBezierQuadratic(to_imvec(home), to_imvec(control), to_imvec(target), colour, width);
}

// A marker and an arc for every country of the map with live connections. Gives the map index
// of the selected country's marker when it was among them.
std::optional<std::size_t> paint_markers(const MapScene& scene, ScreenPoint home) {
  std::optional<std::size_t> selected_met;
  const bool focus = scene.frame.focus_exe.has_value();
  for (const auto& [country, flags] : scene.frame.markers) {
    const auto index = map_country_index(scene.countries, country);
    // Marker codes the map has no shape for are skipped.
    if (!index) continue;
    const ScreenPoint target = scene.view.screens[*index].label;
    const bool selected = is_selected(scene, country);
    if (selected) selected_met = index;
    // The ISP-block warning colour applies only to the dot; the arc is always drawn in the active
    // colour.
    const Rgb base = flags.isp_block ? COLOR_WARN : COLOR_ACTIVE;
    const MarkerLook look = marker_look(scene.selected.has_value(), selected, focus, flags.focus);
    if (look.dot_alpha) scene.draw.AddCircleFilled(to_imvec(target), MARKER_RADIUS, base.u32(*look.dot_alpha));
    // The white underlay is drawn first and 1.4 px wider, so it shows as a halo on both sides of a
    // watched country's arc.
    if (flags.watched)
      paint_arc(scene, home, target, IM_COL32(255, 255, 255, 120), look.arc_width + WATCHED_UNDERLAY_EXTRA_WIDTH);
    paint_arc(scene, home, target, COLOR_ACTIVE.u32(look.arc_alpha), look.arc_width);
  }
  return selected_met;
}

// A disc between radius 4 and 7, one beat per 1.2 s; warning colour while an AS number of the
// country's traffic is blocked.
void paint_selected_pulse(const MapScene& scene, std::size_t index, double ui_time) {
  bool isp_block = false;
  // Scans every marker entry, so one flagged entry matching the code case-insensitively is enough.
  for (const auto& [country, flags] : scene.frame.markers)
    if (flags.isp_block && ascii_iequals(country, *scene.selected)) isp_block = true;
  const ScreenPoint centre = scene.view.screens[index].label;
  // p is the phase in 0..1 and v a triangle wave peaking at half a period. At ui_time 0.3 s,
  // p=0.25, v=0.5 and r=5.5; at 0.6 s, r=7.
  const double p = std::fmod(ui_time, SELECTED_PULSE_PERIOD_SECS) / SELECTED_PULSE_PERIOD_SECS;
  const float v = static_cast<float>(p < 0.5 ? 2 * p : 2 - 2 * p);
  const float r = 4 + 3 * v;
  const Rgb colour = isp_block ? COLOR_WARN : COLOR_ACTIVE;
  scene.draw.AddCircleFilled(to_imvec(centre), r, colour.u32());
  // A ring 1.5 px outside the disc at alpha 110; a segment count of 0 lets ImGui choose it.
  scene.draw.AddCircle(to_imvec(centre), r + 1.5f, colour.u32(110), 0, 1.0f);
}

// One dashed arc per country among the newest alerts that are open or blocked.
void paint_alert_arcs(const MapScene& scene, const std::vector<Alert>& alerts, ScreenPoint home) {
  for (const std::size_t index : alert_arc_countries(alerts, scene.countries)) {
    const ScreenPoint target = scene.view.screens[index].label;
    const bool selected = is_selected(scene, scene.countries[index].code_text());
    // Alpha is 160 while nothing is selected or for the selected country, and 40 for the others,
    // so a selection fades unrelated alerts.
    const ImU32 colour = COLOR_BLOCKED.u32(!scene.selected || selected ? 160 : 40);
    const float width = selected ? 1.6f : 1.2f;
    const ScreenPoint control = arc_control_point(home, target, scene.rect.min_y + ARC_TOP_MARGIN);
    const std::vector<ScreenPoint> curve = sample_quadratic(home, control, target, ALERT_ARC_SEGMENTS);
    for_each_dash(curve, ALERT_DASH, ALERT_GAP, [&](std::span<const ScreenPoint> dash) {
      ImVec2 line[ALERT_ARC_SEGMENTS + 2];
      int n = 0;
      for (const ScreenPoint& p : dash) line[n++] = to_imvec(p);
      scene.draw.AddPolyline(line, n, colour, ImDrawFlags_None, width);
    });
    // The selected country gets no alert dot, leaving its spot to the selected marker's pulse.
    if (!selected) scene.draw.AddCircleFilled(to_imvec(target), ALERT_DOT_RADIUS, COLOR_BLOCKED.u32());
  }
}

void paint_home_marker(const MapScene& scene, ScreenPoint home) {
  scene.draw.AddCircleFilled(to_imvec(home), HOME_RADIUS, COLOR_HOME.u32());
  scene.draw.AddCircle(to_imvec(home), HOME_RADIUS + 1, COLOR_HOME.u32(120), 0, 1.0f);
}

void paint_text(ImDrawList& draw, ImFont* font, float size, ImVec2 pos, std::string_view text, Rgb colour = COLOR_TEXT) {
  // A null font falls back to the current ImGui font.
  draw.AddText(font ? font : ImGui::GetFont(), size, pos, colour.u32(), text.data(), text.data() + text.size());
}

}  // namespace

// Dots: with nothing selected, a dot is fully opaque unless a focus process exists and this marker
// is not its own (then 90); with a selection, others get 90 and the selected one none. Arcs: a
// focus process decides first, then selection. For example, any_selected, not selected and no
// focus gives dot 90, arc alpha 23, width 1.
MarkerLook marker_look(bool any_selected, bool selected, bool focus_active, bool marker_focus) {
  MarkerLook look;
  if (!any_selected) {
    look.dot_alpha = marker_focus || !focus_active ? 255 : 90;
  } else if (!selected) {
    look.dot_alpha = 90;
  }
  if (focus_active) {
    look.arc_alpha = marker_focus ? 230 : 51;
    look.arc_width = marker_focus ? 1.6f : 1.0f;
  } else if (selected) {
    look.arc_alpha = 230;
    look.arc_width = 1.6f;
  } else {
    look.arc_alpha = any_selected ? 23 : 90;
    look.arc_width = 1.0f;
  }
  return look;
}

std::vector<std::size_t> alert_arc_countries(const std::vector<Alert>& alerts,
                                             const std::vector<MapCountry>& countries) {
  std::vector<std::size_t> out;
  // Views into the alerts' own country strings, valid while `alerts` is. A country not on the map
  // is skipped without being marked, which changes nothing, since it is skipped each time it
  // appears.
  std::unordered_set<std::string_view> drawn;
  // Alerts past index 50 are never scanned, even when fewer than 50 arcs resulted.
  const std::size_t scanned = std::min(alerts.size(), MAX_ALERT_ARCS);
  for (std::size_t i = 0; i < scanned; ++i) {
    const Alert& alert = alerts[i];
    if (alert.status != AlertStatus::Open && alert.status != AlertStatus::Blocked) continue;
    if (!alert.country || drawn.contains(*alert.country)) continue;
    const auto index = map_country_index(countries, *alert.country);
    if (!index) continue;
    drawn.insert(*alert.country);
    out.push_back(*index);
  }
  return out;
}

ScreenPoint home_point(const std::vector<MapCountry>& countries, const MapView& view, const MapRect& rect,
                       std::string_view home_country) {
  if (const auto home = map_country_index(countries, home_country)) return view.screens[*home].label;
  return project(view, rect, 0, 0);
}

TrafficPaint paint_traffic(const MapScene& scene, const std::vector<Alert>& alerts, double ui_time) {
  // Paint order sets the stacking: markers and arcs, the pulse over the selected marker, the alert
  // arcs, and the home marker last, on top.
  const ScreenPoint home = home_point(scene.countries, scene.view, scene.rect, scene.frame.home_country);
  TrafficPaint paint;
  if (const auto selected = paint_markers(scene, home)) {
    paint_selected_pulse(scene, *selected, ui_time);
    // Reported only when the selected country had a live marker; otherwise no pulse is drawn.
    paint.selected_marker_drawn = true;
  }
  paint_alert_arcs(scene, alerts, home);
  paint_home_marker(scene, home);
  return paint;
}

void paint_hover_text(const MapScene& scene, ScreenPoint pointer) {
  if (!scene.view.hovered) return;
  const auto index = map_country_index(scene.countries, *scene.view.hovered);
  if (!index) return;
  ImFont* font = ui_fonts().small_text ? ui_fonts().small_text : ImGui::GetFont();
  // Below and right of the pointer; on its other side where that would pass the map's edge,
  // broken between words where the map is narrower than the line.
  const float wrap_width = std::max(1.0f, scene.rect.width() - 2 * HOVER_TEXT_OFFSET);
  const std::string text = ui::wrap_at_blanks(
      map_hover_text(scene.frame, *scene.view.hovered, scene.countries[*index].name), font, HOVER_FONT_PX, wrap_width);
  const ImVec2 size = font->CalcTextSizeA(HOVER_FONT_PX, FLT_MAX, 0, text.data(), text.data() + text.size());
  // Tries 12 px past the pointer, flips to the other side when that passes `high`, then clamps to
  // `low`. For pointer.x 900, width 150 and a map spanning 0..1000: 912+150 passes 1000, so x =
  // 738.
  auto place = [](float at, float extent, float low, float high) {
    float start = at + HOVER_TEXT_OFFSET;
    if (start + extent > high) start = at - HOVER_TEXT_OFFSET - extent;
    return std::max(start, low);
  };
  const ImVec2 pos(place(pointer.x, size.x, scene.rect.min_x, scene.rect.max_x),
                   place(pointer.y, size.y, scene.rect.min_y, scene.rect.max_y));
  scene.draw.AddText(font, HOVER_FONT_PX, pos, COLOR_TEXT.u32(), text.data(), text.data() + text.size());
}

void paint_legend(const MapScene& scene, bool nothing_filtered, bool partly_filtered) {
  constexpr float width = 170, margin = 10, swatch_x = 12, text_x = 26, row_step = 18;
  constexpr float rows[] = {14, 32, 50, 68};
  // The box grows by one 18 px row for the filtering note and stays anchored 10 px above the map's
  // bottom-left corner, so it extends upward.
  const float height = nothing_filtered ? 92 + row_step : 92;
  const ImVec2 min(scene.rect.min_x + margin, scene.rect.max_y - margin - height);
  const ImVec2 max(min.x + width, min.y + height);
  ImDrawList& draw = scene.draw;
  draw.AddRectFilled(min, max, COLOR_CARD.u32(), 4);
  draw.AddRect(min, max, COLOR_BORDER.u32(), 4, 0, 0.5f);
  const ImVec2 swatch[] = {
      {min.x + swatch_x, min.y + rows[0]},
      {min.x + swatch_x, min.y + rows[1]},
      {min.x + swatch_x, min.y + rows[2]},
      {min.x + swatch_x, min.y + rows[3]},
  };
  draw.AddCircleFilled(swatch[0], 4, COLOR_HOME.u32());
  draw.AddCircleFilled(swatch[1], 4, COLOR_ACTIVE.u32());
  // The blocked entry is a 10×8 filled box like a blocked country's fill, not a dot.
  const ImVec2 box_min(swatch[2].x - 5, swatch[2].y - 4), box_max(swatch[2].x + 5, swatch[2].y + 4);
  draw.AddRectFilled(box_min, box_max, COLOR_BLOCKED_FILL.u32(), 1);
  draw.AddRect(box_min, box_max, COLOR_BLOCKED.u32(), 1, 0, 1.0f);
  draw.AddCircleFilled(swatch[3], 4, COLOR_WARN.u32());
  const char* texts[] = {"home country", "active remote", "blocked country", "ISP block"};
  // Each label is centred on its swatch row by lifting it half the caption size.
  for (int i = 0; i < 4; ++i)
    paint_text(draw, ui_fonts().caption, CAPTION_FONT_PX, ImVec2(min.x + text_x, min.y + rows[i] - CAPTION_FONT_PX / 2),
               texts[i]);
  // The note row sits one step below the last swatch, at 86 px; partly_filtered only picks its
  // wording.
  if (nothing_filtered)
    paint_text(draw, ui_fonts().caption, CAPTION_FONT_PX,
               ImVec2(min.x + text_x, min.y + rows[3] + row_step - CAPTION_FONT_PX / 2),
               partly_filtered ? "not all is filtered" : "nothing is filtered",
               COLOR_WARN);
}

}  // namespace hm
