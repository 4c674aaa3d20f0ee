#include "ui/panels/panel_widgets.hpp"

#include "ui/framed_group.hpp"
#include "ui/text_styles.hpp"
#include "ui/widgets.hpp"

namespace hm::ui {

namespace {

constexpr float CHIP_ROUNDING = 8;
constexpr float CHIP_MARGIN_X = 6;
constexpr float CHIP_MARGIN_Y = 2;

}  // namespace

bool filter_chip(std::string_view text, Rgb colour, std::optional<const char*> close_label) {
  FrameStyle style;
  style.fill = COLOR_CARD;
  style.outline = colour;
  style.outline_width = 0.5f;
  style.rounding = CHIP_ROUNDING;
  style.margin_left = style.margin_right = CHIP_MARGIN_X;
  style.margin_top = style.margin_bottom = CHIP_MARGIN_Y;
  begin_framed_group(style);
  coloured_text(text, colour);
  bool closed = false;
  if (close_label) {
    ImGui::SameLine();
    closed = small_button(*close_label);
  }
  end_framed_group();
  return closed;
}

void spaced_separator(float spacing) {
  const ImGuiStyle& style = ImGui::GetStyle();
  // The room above is what the item before left; trim it to half the spacing.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - style.ItemSpacing.y + spacing / 2);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(style.ItemSpacing.x, spacing / 2));
  ImGui::Separator();
  ImGui::PopStyleVar();
}

float button_width(const char* label) {
  return ImGui::CalcTextSize(label, nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2;
}

void same_line_right_aligned(float width) {
  ImGui::SameLine();
  const float right = ImGui::GetWindowContentRegionMax().x - width;
  const float here = ImGui::GetCursorPosX();
  if (right > here) ImGui::SetCursorPosX(right);
}

bool button_enabled_if(const char* label, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  const bool pressed = button(label);
  ImGui::EndDisabled();
  return pressed;
}

}  // namespace hm::ui
