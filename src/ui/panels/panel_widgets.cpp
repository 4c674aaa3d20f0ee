#include "ui/panels/panel_widgets.hpp"

#include <imgui.h>

#include <algorithm>
#include <vector>

#include "app/missing_program_notes.hpp"
#include "ui/framed_group.hpp"
#include "ui/right_to_left.hpp"
#include "ui/text_styles.hpp"
#include "ui/widgets.hpp"

namespace hm::ui {

float button_width(const char* label) { return button_size(label).x; }

float checkbox_width(const char* label) {
  const ImGuiStyle& style = ImGui::GetStyle();
  return ImGui::GetFrameHeight() + style.ItemInnerSpacing.x + ImGui::CalcTextSize(label, nullptr, true).x;
}

float row_buttons_width(std::initializer_list<RowButton> buttons) {
  float width = 0;
  for (const RowButton& b : buttons) width += button_width(b.label);
  if (buttons.size() > 1) width += ImGui::GetStyle().ItemSpacing.x * static_cast<float>(buttons.size() - 1);
  return width;
}

namespace {

constexpr Rgb BADGE_TEXT{0, 0, 0};

void place_right_aligned(std::initializer_list<RowButton> buttons, float right_edge) {
  const float start = right_edge - row_buttons_width(buttons);
  if (start < ImGui::GetCursorScreenPos().x) {
    // No room left on the row: the buttons go under it, still ending at the edge when they fit.
    ImGui::NewLine();
    ImGui::SetCursorScreenPos(ImVec2(std::max(start, ImGui::GetCursorScreenPos().x), ImGui::GetCursorScreenPos().y));
  } else {
    ImGui::SetCursorScreenPos(ImVec2(start, ImGui::GetCursorScreenPos().y));
  }
  // Left to right on screen: the last given first.
  std::vector<RowButton> on_screen(buttons);
  std::ranges::reverse(on_screen);
  for (std::size_t i = 0; i < on_screen.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    if (button(on_screen[i].label)) *on_screen[i].pressed = true;
    if (on_screen[i].hover) hover_text(on_screen[i].hover);
  }
}

}  // namespace

void right_aligned_buttons(std::initializer_list<RowButton> buttons, float right_edge) {
  ImGui::SameLine();
  place_right_aligned(buttons, right_edge);
}

void right_aligned_buttons(std::initializer_list<RowButton> buttons) {
  ImGui::SameLine();
  place_right_aligned(buttons, ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x);
}

void same_line_or_wrap(float width, float reserve) {
  ImGui::SameLine();
  if (ImGui::GetContentRegionAvail().x - reserve < width) ImGui::NewLine();
}

bool row_button(const char* label, float reserve) {
  same_line_or_wrap(button_width(label), reserve);
  return button(label);
}

void kind_badge(std::string_view word) {
  FrameStyle style;
  style.fill = COLOR_WARN;
  style.rounding = 3;
  style.margin_left = style.margin_right = 5;
  style.margin_top = style.margin_bottom = 1;
  begin_framed_group(style);
  ImGui::PushStyleColor(ImGuiCol_Text, BADGE_TEXT.vec4());
  mono_text(word);
  ImGui::PopStyleColor();
  end_framed_group();
}

void small_coloured_text(std::string_view text, Rgb colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  small_text(text);
  ImGui::PopStyleColor();
}

void missing_program_note() {
  ImGui::SameLine();
  small_coloured_text(MISSING_PROGRAM_NOTE, COLOR_BLOCKED);
  hover_text(MISSING_PROGRAM_HOVER);
}

void spaced_separator(float spacing) {
  const float gap = std::max(0.0f, spacing / 2 - ImGui::GetStyle().ItemSpacing.y);
  ImGui::Dummy(ImVec2(0, gap));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, gap));
}

void same_line_right_aligned(float width) {
  ImGui::SameLine();
  const float right = ImGui::GetWindowContentRegionMax().x - width;
  if (right < ImGui::GetCursorPosX()) ImGui::NewLine();  // no room left: under the row
  ImGui::SetCursorPosX(std::max(right, ImGui::GetCursorPosX()));
}

bool button_enabled_if(const char* label, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  const bool pressed = button(label);
  ImGui::EndDisabled();
  return pressed;
}

namespace {

constexpr float CHIP_ROUNDING = 8;
constexpr float CHIP_MARGIN_X = 6;
constexpr float CHIP_MARGIN_Y = 2;

}  // namespace

float filter_chip_width(std::string_view text, const char* close_label) {
  return 2 * CHIP_MARGIN_X + ImGui::CalcTextSize(text.data(), text.data() + text.size()).x +
         ImGui::GetStyle().ItemSpacing.x + button_width(close_label);
}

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

}  // namespace hm::ui
