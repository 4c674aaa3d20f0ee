#pragma once
// A right-to-left layout for the rest of a row: the first item placed sits at the right edge of
// the window's content region, each later one to the left of the previous, all centred on the
// row's height. Sizes are known before drawing, so each item is placed, then drawn.
#include <imgui.h>

namespace hm::ui {

class RightToLeft {
 public:
  // The row starts at `row_top` (window coordinates) and is `row_height` high.
  RightToLeft(float row_top, float row_height);

  // Moves the cursor to where an item of `size` goes.
  void place(ImVec2 size);
  // Leaves `width` empty before the next item, beyond the usual spacing.
  void gap(float width) { right_ -= width; }

 private:
  float right_;
  float row_top_;
  float row_height_;
  bool first_ = true;
};

// The size of a plain button with this label (the part after "##" not counted), and of a text
// in the current font.
ImVec2 button_size(const char* label);
ImVec2 text_size(const char* text);

// Moves the cursor down so an item `height` high is centred on a row.
void centre_in_row(float row_top, float row_height, float height);

}  // namespace hm::ui
