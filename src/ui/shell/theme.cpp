#include "ui/shell/theme.hpp"

#include <imgui.h>

namespace hm {

namespace {
ImVec4 colour(Rgb c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f); }
}  // namespace

void apply_theme() {
  ImGuiStyle& style = ImGui::GetStyle();
  ImGui::StyleColorsDark(&style);
  ImVec4* colours = style.Colors;
  colours[ImGuiCol_Separator] = colour(THEME_SEPARATOR);
  colours[ImGuiCol_Border] = colour(THEME_SEPARATOR);
  colours[ImGuiCol_FrameBg] = colour(THEME_EXTREME_BG);
  colours[ImGuiCol_WindowBg] = colour(THEME_FILL);
  colours[ImGuiCol_ChildBg] = colour(THEME_FILL);
  colours[ImGuiCol_Text] = colour(THEME_TEXT);
  style.WindowBorderSize = 1.0f;
  style.ChildBorderSize = 1.0f;
  style.WindowRounding = 0.0f;
}

}  // namespace hm
