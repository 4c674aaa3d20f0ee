/*
 * Implements the shared widgets of the side panel: width measures, right-aligned runs of buttons,
 * the ranked text-and-button row, wrapping helpers, chips, badges, the missing-program note and
 * spaced separators. Layout here is computed before drawing. Each width comes from the same
 * measures the controls are drawn with, so a row built leftwards from its right edge ends where it
 * was measured. A RowButton with `checked` set is measured and drawn as a checkbox, and otherwise
 * as a button.
 */
#include "ui/panels/panel_widgets.hpp"

#include <imgui.h>

#include <algorithm>
#include <vector>

#include "app/missing_program_notes.hpp"
#include "ui/framed_group.hpp"
#include "ui/fonts.hpp"
#include "ui/right_to_left.hpp"
#include "ui/text_fit.hpp"
#include "ui/text_styles.hpp"
#include "ui/widgets.hpp"

namespace hm::ui {

float button_width(const char* label) { return button_size(label).x; }

float checkbox_width(const char* label) {
  const ImGuiStyle& style = ImGui::GetStyle();
  // A checkbox is its square frame, as wide as the frame height, then inner spacing, then its
  // label. The true flag stops the measure at "##", so id suffixes take no width.
  return ImGui::GetFrameHeight() + style.ItemInnerSpacing.x + ImGui::CalcTextSize(label, nullptr, true).x;
}

namespace {

float control_width(const RowButton& control) {
  return control.checked ? checkbox_width(control.label) : button_width(control.label);
}

void row_control(const RowButton& control) {
  ImGui::BeginDisabled(!control.enabled);
  // A checkbox reports a change, a button a press.
  const bool acted = control.checked ? checkbox(control.label, control.checked) : button(control.label);
  ImGui::EndDisabled();
  // The caller's flag is only set here, never cleared, so the caller must start it false.
  if (acted && control.pressed) *control.pressed = true;
  if (control.hover) hover_text(control.hover);
}

}  // namespace

float row_buttons_width(std::initializer_list<RowButton> buttons) {
  float width = 0;
  for (const RowButton& b : buttons) width += control_width(b);
  // n controls have n−1 gaps between them. For example, three 60-point buttons with 8-point
  // spacing take 196 points.
  if (buttons.size() > 1) width += ImGui::GetStyle().ItemSpacing.x * static_cast<float>(buttons.size() - 1);
  return width;
}

namespace {

constexpr Rgb BADGE_TEXT{0, 0, 0};

void place_right_aligned(std::initializer_list<RowButton> buttons, float right_edge) {
  const float start = right_edge - row_buttons_width(buttons);
  // The buttons would start left of where the row has reached.
  if (start < ImGui::GetCursorScreenPos().x) {
    // No room left on the row: the buttons go under it, still ending at the edge when they fit.
    ImGui::NewLine();
    // After NewLine the cursor sits at the line's start. max keeps the buttons from starting left
    // of it when they are wider than the line.
    ImGui::SetCursorScreenPos(ImVec2(std::max(start, ImGui::GetCursorScreenPos().x), ImGui::GetCursorScreenPos().y));
  } else {
    ImGui::SetCursorScreenPos(ImVec2(start, ImGui::GetCursorScreenPos().y));
  }
  // Left to right on screen: the last given first.
  std::vector<RowButton> on_screen(buttons);
  // Reversing puts the first given button last on screen, against right_edge. Given {A, B}, B is
  // drawn at `start` and A ends at the edge.
  std::ranges::reverse(on_screen);
  for (std::size_t i = 0; i < on_screen.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    row_control(on_screen[i]);
  }
}

}  // namespace

void right_aligned_buttons(std::initializer_list<RowButton> buttons, float right_edge) {
  // Continues the current row before measuring where the buttons can start.
  ImGui::SameLine();
  place_right_aligned(buttons, right_edge);
}

void button_row(const std::vector<RowText>& texts, const std::vector<RowButton>& buttons, float right_edge) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // The row is as tall as a frame, or as the tallest text font when that is taller.
  float height = ImGui::GetFrameHeight();
  for (const RowText& text : texts) height = std::max(height, font_height(font_of(text.style)));

  float texts_end = right_edge;
  // Buttons are placed first, from the edge inwards. Afterwards texts_end is the x the texts must
  // stop before, one spacing left of the last button.
  for (const RowButton& control : buttons) {
    texts_end -= control_width(control);
    // Centres the control vertically. In a row 24 high with a 20-high frame, the button sits 2
    // below the row's top.
    ImGui::SetCursorScreenPos(ImVec2(texts_end, start.y + (height - ImGui::GetFrameHeight()) / 2));
    row_control(control);
    texts_end -= spacing;
  }

  std::vector<FitPart> parts;
  for (const RowText& text : texts) {
    ImFont* font = font_of(text.style);
    parts.push_back(
        {text_width(text.text, font), shortest_cut_width(text.text, text.keep, font), text.rank, text.stays});
  }
  // One width per text within the room left before the buttons. A width of zero or less means the
  // text is left out.
  const std::vector<float> widths = fit_parts(parts, spacing, texts_end - start.x);
  float x = start.x;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (widths[i] <= 0) continue;
    const RowText& text = texts[i];
    ImGui::SetCursorScreenPos(ImVec2(x, start.y + (height - font_height(font_of(text.style))) / 2));
    styled_text(text.text, text.style, text.colour, widths[i]);
    if (!text.hover.empty()) {
      hover_text(text.hover);
    } else if (widths[i] < parts[i].width) {
      hover_text(text.text);
    }
    x += widths[i] + spacing;
  }

  // Going back to the start and adding one Dummy as tall as the row makes the whole row the last
  // item, so a later SameLine or item rect sees the row.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(std::max(0.0f, right_edge - start.x), height));
}

void button_row(const std::vector<RowText>& texts, const std::vector<RowButton>& buttons) {
  // The right edge in screen x is the cursor plus the room left on the line.
  button_row(texts, buttons, ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x);
}

void same_line_or_wrap(float width, float reserve) {
  ImGui::SameLine();
  // When the room left, less `reserve`, cannot take `width`, the item starts the next line.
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

RowText missing_program_text() {
  return {.text = std::string(MISSING_PROGRAM_NOTE),
          .style = TextStyle::Small,
          .colour = COLOR_BLOCKED,
          .rank = 3,
          .hover = std::string(MISSING_PROGRAM_HOVER)};
}

void missing_program_note() {
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Text, COLOR_BLOCKED.vec4());
  small_text(MISSING_PROGRAM_NOTE);
  ImGui::PopStyleColor();
  hover_text(MISSING_PROGRAM_HOVER);
}

void spaced_separator(float spacing) {
  // ItemSpacing already separates the dummies from the line, so only the rest of half the spacing
  // is added. With 6 points of spacing and ItemSpacing.y of 4, 3 − 4 is clamped to 0.
  const float gap = std::max(0.0f, spacing / 2 - ImGui::GetStyle().ItemSpacing.y);
  ImGui::Dummy(ImVec2(0, gap));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, gap));
}

void same_line_right_aligned(float width) {
  ImGui::SameLine();
  const float right = ImGui::GetWindowContentRegionMax().x - width;
  // `right` is in window-local x, the same space as GetCursorPosX.
  if (right < ImGui::GetCursorPosX()) ImGui::NewLine();  // no room left: under the row
  ImGui::SetCursorPosX(std::max(right, ImGui::GetCursorPosX()));
}

namespace {

constexpr float CHIP_ROUNDING = 8;
constexpr float CHIP_MARGIN_X = 6;
constexpr float CHIP_MARGIN_Y = 2;

}  // namespace

float filter_chip_width(std::string_view text, const char* close_label) {
  // Margins on both sides, the text, one item spacing, then the close button.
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
  // With no close label the chip is only text and never reports a press.
  if (close_label) {
    ImGui::SameLine();
    closed = small_button(*close_label);
  }
  end_framed_group();
  return closed;
}

}  // namespace hm::ui
