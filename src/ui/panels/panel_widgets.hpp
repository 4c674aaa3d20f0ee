#pragma once
// Small pieces the side panel's tabs and windows share: hover texts, buttons at the right end of
// a row, chips, the kind badge of a rule card, and a separator with room around it.
#include <initializer_list>
#include <optional>
#include <string_view>

#include "ui/palette.hpp"

namespace hm::ui {

// A button of a right-to-left row.
struct RowButton {
  const char* label;
  const char* hover;  // null for none
  bool* pressed;
};

// The width a right-to-left row of these buttons takes.
float row_buttons_width(std::initializer_list<RowButton> buttons);

// Lays the buttons out on the current row so that they end at `right_edge` (screen x), the
// first given rightmost, as a right-to-left layout draws them; on the next line when the row
// has no room left for them.
void right_aligned_buttons(std::initializer_list<RowButton> buttons, float right_edge);
// The same, ending at the right edge of the window's content region.
void right_aligned_buttons(std::initializer_list<RowButton> buttons);

// Before an item `width` wide that continues the current row: on the same line when it fits
// before the right edge less `reserve`, else at the start of the next line, so a row of
// controls wraps in a narrow panel rather than hiding its last ones.
void same_line_or_wrap(float width, float reserve = 0);
float button_width(const char* label);
// A button that continues the current row that way; true when pressed.
bool row_button(const char* label, float reserve = 0);
float checkbox_width(const char* label);

// Puts the next item on this line so that items of `width` end at the right edge of the
// content area (on the next line when this one has no room left).
void same_line_right_aligned(float width);

// A button that cannot be pressed while `enabled` is false.
bool button_enabled_if(const char* label, bool enabled);

// A chip such as "country:US": the text in `colour` on a COLOR_CARD pill outlined in
// `colour`, with an "x" button when a label for it is given. True when the "x" was pressed.
bool filter_chip(std::string_view text, Rgb colour, std::optional<const char*> close_label = std::nullopt);
// The width such a chip with an "x" takes.
float filter_chip_width(std::string_view text, const char* close_label);

// The program badge ("exe" on Windows) or "folder" in black monospace on a COLOR_WARN badge.
void kind_badge(std::string_view word);

// Text of the small style in a colour.
void small_coloured_text(std::string_view text, Rgb colour);

// "· program not found" continuing the row of a rule whose program is not on disk, with why.
void missing_program_note();

// A horizontal line with `spacing` points of room shared above and below it.
void spaced_separator(float spacing);

}  // namespace hm::ui
