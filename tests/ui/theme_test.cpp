// The theme's controls stand out from what they are drawn on.
#include <gtest/gtest.h>

#include <imgui.h>

#include "ui/shell/theme.hpp"

namespace hm {
namespace {

// The ratio does not depend on argument order and runs from 1 (a colour against itself) to 21
// (black against white). Grey 119 on white gives about 4.48.
TEST(Theme, ContrastRatioMatchesKnownPairs) {
  EXPECT_NEAR(contrast_ratio(Rgb{0, 0, 0}, Rgb{255, 255, 255}), 21.0, 1e-9);
  EXPECT_NEAR(contrast_ratio(Rgb{255, 255, 255}, Rgb{0, 0, 0}), 21.0, 1e-9);
  EXPECT_NEAR(contrast_ratio(Rgb{119, 119, 119}, Rgb{255, 255, 255}), 4.48, 0.01);
  EXPECT_NEAR(contrast_ratio(THEME_FILL, THEME_FILL), 1.0, 1e-9);
}

TEST(Theme, ControlsHaveAnOutlineOfAtLeastThreeToOne) {
  EXPECT_GE(contrast_ratio(THEME_CONTROL_OUTLINE, THEME_FILL), 3.0);         // a window's fill
  EXPECT_GE(contrast_ratio(THEME_CONTROL_OUTLINE, THEME_EXTREME_BG), 3.0);   // a field's own fill
  EXPECT_GE(contrast_ratio(THEME_CONTROL_OUTLINE, COLOR_CARD), 3.0);         // controls on cards

  ImGuiContext* context = ImGui::CreateContext();
  apply_theme();
  const ImGuiStyle& style = ImGui::GetStyle();
  // A frame border of at least one pixel is needed for the outline colour to be drawn at all.
  EXPECT_GE(style.FrameBorderSize, 1.0f);
  const ImVec4 border = style.Colors[ImGuiCol_Border];
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(border), THEME_SEPARATOR.u32());  // window borders
  {
    // While this guard lives, the border colour is the control outline. Once it goes out of scope,
    // the separator colour used for windows returns.
    ControlOutlines outlines;
    EXPECT_EQ(ImGui::GetColorU32(ImGuiCol_Border), THEME_CONTROL_OUTLINE.u32());
  }
  EXPECT_EQ(ImGui::GetColorU32(ImGuiCol_Border), THEME_SEPARATOR.u32());
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_FrameBg]), THEME_EXTREME_BG.u32());
  ImGui::DestroyContext(context);
}

}  // namespace
}  // namespace hm
