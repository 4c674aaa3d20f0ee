#include "ui/dialog_window.hpp"

#include <algorithm>

#include "ui/shell/theme.hpp"

namespace hm::ui {

namespace {
// Room kept between a dialog and the edges of a small main window.
constexpr float SCREEN_MARGIN = 8;
}  // namespace

bool begin_dialog(const char* title, float width, bool* open) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // As tall as its contents up to the window's height; taller contents scroll.
  ImGui::SetNextWindowSize(ImVec2(width, 0), ImGuiCond_Always);
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0),
                                      ImVec2(width, std::max(0.0f, display.y - 2 * SCREEN_MARGIN)));
  const bool visible = ImGui::Begin(title, open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize);
  // Moved back inside the main window when it would reach past its edges.
  const ImVec2 pos = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  const ImVec2 inside(std::clamp(pos.x, 0.0f, std::max(0.0f, display.x - size.x)),
                      std::clamp(pos.y, 0.0f, std::max(0.0f, display.y - size.y)));
  if (inside.x != pos.x || inside.y != pos.y) ImGui::SetWindowPos(inside);
  // Labels wrap at the window's edge, as the width is fixed.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::PushStyleColor(ImGuiCol_Border, THEME_CONTROL_OUTLINE.vec4());  // outlined controls
  return visible;
}

void end_dialog() {
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
  ImGui::End();
}

}  // namespace hm::ui
