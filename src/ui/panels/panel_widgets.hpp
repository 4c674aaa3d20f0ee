#pragma once
// Small pieces the side panel's tabs and windows share: hover texts, buttons at the right end of
// a row, chips, the kind badge of a rule card, and a separator with room around it.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/palette.hpp"
#include "ui/text_styles.hpp"

namespace hm::ui {

// A button of a right-to-left row.
struct RowButton {
  const char* label;
  const char* hover;  // null for none
  bool* pressed;      // set when pressed (or, for a checkbox, changed)
  bool enabled = true;
  bool* checked = nullptr;  // a checkbox showing and changing this, in place of a button
};

// One text of a button row.
struct RowText {
  std::string text{};
  TextStyle style = TextStyle::Plain;
  std::optional<Rgb> colour{};  // the style's own when none
  // Where the row is too narrow: lower ranks yield first (of equal ranks the later text), each
  // cut with "…" but never inside its first `keep` bytes (a count: `through_first_number`), or
  // else left out; a text that `stays` is never left out, and is cut shorter once all others
  // have yielded.
  int rank = 0;
  std::size_t keep = 0;
  bool stays = false;
  std::string hover{};  // shown while the pointer is on it; a cut text without one shows itself whole
};

// One line as high as a button, whatever its texts: `texts` from the cursor rightwards, the
// buttons (or checkboxes) from `right_edge` (screen x) leftwards, the first rightmost. The
// buttons keep their places: texts without room before them are cut or left out as their ranks
// say, never moved to another line. The whole row is the last item.
void button_row(const std::vector<RowText>& texts, const std::vector<RowButton>& buttons, float right_edge);
// The same, ending at the right edge of the window's content region.
void button_row(const std::vector<RowText>& texts, const std::vector<RowButton>& buttons);

// The width a right-to-left row of these buttons takes.
float row_buttons_width(std::initializer_list<RowButton> buttons);

// Lays the buttons out on the current row so that they end at `right_edge` (screen x), the
// first given rightmost, as a right-to-left layout draws them; on the next line when the row
// has no room left for them.
void right_aligned_buttons(std::initializer_list<RowButton> buttons, float right_edge);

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

// A chip such as "country:US": the text in `colour` on a COLOR_CARD pill outlined in
// `colour`, with an "x" button when a label for it is given. True when the "x" was pressed.
bool filter_chip(std::string_view text, Rgb colour, std::optional<const char*> close_label = std::nullopt);
// The width such a chip with an "x" takes.
float filter_chip_width(std::string_view text, const char* close_label);

// The program badge ("exe" on Windows) or "folder" in black monospace on a COLOR_WARN badge.
void kind_badge(std::string_view word);

// "· program not found" in a row of a rule whose program is not on disk, with why on hover; it
// yields last.
RowText missing_program_text();
// The same note continuing the line of a text drawn before it.
void missing_program_note();

// A horizontal line with `spacing` points of room shared above and below it.
void spaced_separator(float spacing);

}  // namespace hm::ui
