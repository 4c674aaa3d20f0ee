/*
 * Computes contrast ratios from sRGB luminance and installs the theme. It starts from the
 * toolkit's dark colours, then overwrites a few of them along with the border sizes and window
 * rounding.
 */
#include "ui/shell/theme.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace hm {

namespace {

double relative_luminance(Rgb c) {
  auto linear = [](std::uint8_t v) {
    const double s = v / 255.0;
    // The sRGB transfer curve back to linear light. For example, 0 gives 0 and 255 gives 1.
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

}  // namespace

double contrast_ratio(Rgb a, Rgb b) {
  const double la = relative_luminance(a), lb = relative_luminance(b);
  // The order of the arguments does not matter. White against black gives 1.05 / 0.05 = 21, and
  // equal colours give 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

void apply_theme() {
  ImGuiStyle& style = ImGui::GetStyle();
  // Resets every colour, so each call starts from the same base.
  ImGui::StyleColorsDark(&style);
  ImVec4* colours = style.Colors;
  colours[ImGuiCol_Separator] = THEME_SEPARATOR.vec4();
  colours[ImGuiCol_Border] = THEME_SEPARATOR.vec4();
  colours[ImGuiCol_FrameBg] = THEME_EXTREME_BG.vec4();
  colours[ImGuiCol_WindowBg] = THEME_FILL.vec4();
  colours[ImGuiCol_ChildBg] = THEME_FILL.vec4();
  colours[ImGuiCol_Text] = THEME_TEXT.vec4();
  style.WindowBorderSize = 1.0f;
  style.FrameBorderSize = 1.0f;
  style.ChildBorderSize = 1.0f;
  style.WindowRounding = 0.0f;
}

}  // namespace hm
