/*
 * Places items from the right edge of a row leftwards and gives button and text sizes from ImGui's
 * current style and font.
 */
#include "ui/right_to_left.hpp"

namespace hm::ui {

RightToLeft::RightToLeft(float row_top, float row_height)
    : right_(ImGui::GetWindowContentRegionMax().x), row_top_(row_top), row_height_(row_height) {}

void RightToLeft::place(ImVec2 size) {
  // Spacing goes only between items. With an edge at 500, a first item 80 wide sits at 420; a next
  // one 60 wide with spacing 8 sits at 352.
  if (!first_) right_ -= ImGui::GetStyle().ItemSpacing.x;
  first_ = false;
  right_ -= size.x;
  ImGui::SetCursorPos(ImVec2(right_, row_top_ + (row_height_ - size.y) / 2));
}

ImVec2 text_size(const char* text) { return ImGui::CalcTextSize(text); }

ImVec2 button_size(const char* label) {
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  const ImVec2 text = ImGui::CalcTextSize(label, nullptr, true);
  return ImVec2(text.x + 2 * padding.x, text.y + 2 * padding.y);
}

void centre_in_row(float row_top, float row_height, float height) {
  ImGui::SetCursorPosY(row_top + (row_height - height) / 2);
}

}  // namespace hm::ui
