/*
 * Lays out the main window each frame as four fixed toolkit windows: a top bar and a bottom status
 * bar that fit their height to their contents, a side panel on the right whose width the user can
 * drag, and a central panel with the map in what is left. The bars' heights and the side width are
 * kept in app.layout. The bars must be drawn first, because the middle height is computed from the
 * heights they have just stored.
 */
#include "ui/shell/main_layout.hpp"

#include <imgui.h>

#include <algorithm>

#include "ui/map/world_map_view.hpp"
#include "ui/panels/tabs_panel.hpp"
#include "ui/shell/status_bar.hpp"
#include "ui/shell/theme.hpp"
#include "ui/shell/top_bar.hpp"

namespace hm {

namespace {

// Shared by every panel. The layout alone places these windows, so the user cannot move or
// collapse them, nothing goes to the settings file, and focusing one never lifts it above the
// others.
constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus;

// A bar across the whole width, as high as its contents were in the last frame.
template <class Draw>
void draw_bar(const char* name, float& height, bool at_bottom, Draw&& draw) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // A bottom bar is placed using the height measured in the previous frame, so when its contents
  // grow it reaches its new place one frame later.
  ImGui::SetNextWindowPos(ImVec2(0, at_bottom ? display.y - height : 0));
  // A height of 0 together with AlwaysAutoResize fits the height to the contents while the width
  // stays the display's.
  ImGui::SetNextWindowSize(ImVec2(display.x, 0));
  ImGui::Begin(name, nullptr, PANEL_FLAGS | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize);
  {
    ControlOutlines outlines;
    draw();
  }
  // The height is read after the contents are drawn, so it is this frame's height.
  height = ImGui::GetWindowHeight();
  ImGui::End();
}

}  // namespace

void draw_main_layout(FirewallApp& app, CachedLayer& country_layer) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  auto& layout = app.layout;
  draw_bar("##top_panel", layout.top_height, false, [&] { top_panel_contents(app); });
  draw_bar("##status_panel", layout.bottom_height, true, [&] { status_panel_contents(app); });
  const float top = layout.top_height;
  // For example, a 700-high display with bars of 40 and 30 leaves 630. A display shorter than both
  // bars gives 0 rather than a negative height.
  const float middle = std::max(0.0f, display.y - top - layout.bottom_height);

  // The side panel keeps the width the user drags it to, within its minimum and the window.
  const float max_width = std::max(SIDE_PANEL_MIN_WIDTH, display.x - 2 * CENTRAL_PANEL_MARGIN);
  // For example, on a 1000-wide display max_width is 984, so a stored 1200 becomes 984 and a
  // stored 200 becomes 320. Below 336 wide, max_width stays 320.
  layout.side_width = std::clamp(layout.side_width, SIDE_PANEL_MIN_WIDTH, max_width);
  ImGui::SetNextWindowPos(ImVec2(display.x - layout.side_width, top));
  ImGui::SetNextWindowSize(ImVec2(layout.side_width, middle));
  // These limits keep a drag by the user in the same range and hold the height at the middle.
  ImGui::SetNextWindowSizeConstraints(ImVec2(SIDE_PANEL_MIN_WIDTH, middle), ImVec2(max_width, middle));
  ImGui::Begin("##side_panel", nullptr, PANEL_FLAGS);
  // The width is read back after Begin, so a drag made this frame is kept and the central panel
  // takes what remains.
  layout.side_width = ImGui::GetWindowWidth();
  {
    ControlOutlines outlines;
    draw_tabs_panel(app);
  }
  ImGui::End();

  ImGui::SetNextWindowPos(ImVec2(0, top));
  ImGui::SetNextWindowSize(ImVec2(std::max(0.0f, display.x - layout.side_width), middle));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(CENTRAL_PANEL_MARGIN, CENTRAL_PANEL_MARGIN));
  ImGui::Begin("##central_panel", nullptr, PANEL_FLAGS | ImGuiWindowFlags_NoResize);
  // Padding is taken at Begin, so it is popped at once. Only this window gets the margin, not the
  // windows opened inside it.
  ImGui::PopStyleVar();
  {
    ControlOutlines outlines;
    draw_world_map(app, country_layer);
  }
  ImGui::End();
}

}  // namespace hm
