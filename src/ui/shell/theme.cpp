#include "ui/shell/theme.hpp"

#include <imgui.h>

namespace hm {

void apply_theme() {
  ImGuiStyle& style = ImGui::GetStyle();
  ImGui::StyleColorsDark(&style);
  ImVec4* colours = style.Colors;
  colours[ImGuiCol_Separator] = THEME_SEPARATOR.vec4();
  colours[ImGuiCol_Border] = THEME_SEPARATOR.vec4();
  colours[ImGuiCol_FrameBg] = THEME_EXTREME_BG.vec4();
  colours[ImGuiCol_WindowBg] = THEME_FILL.vec4();
  colours[ImGuiCol_ChildBg] = THEME_FILL.vec4();
  colours[ImGuiCol_Text] = THEME_TEXT.vec4();
  style.WindowBorderSize = 1.0f;
  style.ChildBorderSize = 1.0f;
  style.WindowRounding = 0.0f;
}

}  // namespace hm
