#pragma once
// The fixed dark look of the window, whatever the system's theme.
#include "ui/palette.hpp"

namespace hm {

inline constexpr Rgb THEME_SEPARATOR{38, 49, 60};
inline constexpr Rgb THEME_EXTREME_BG{14, 19, 24};
inline constexpr Rgb THEME_FILL{21, 27, 34};
inline constexpr Rgb THEME_TEXT{230, 237, 243};
// The outline of controls (check boxes, fields, buttons): at least 3:1 against both the window
// fill and the fields' fill, so an unchecked box stays visible.
inline constexpr Rgb THEME_CONTROL_OUTLINE{104, 118, 133};

// The contrast ratio of two colours as the web's accessibility guidelines define it (1 to 21).
double contrast_ratio(Rgb a, Rgb b);

// Sets the theme; call at the start of every frame. Window borders and separators take
// THEME_SEPARATOR, as the stroke of what cannot be clicked.
void apply_theme();

// While one lives, inside a window, controls are outlined in THEME_CONTROL_OUTLINE. The window's
// own border was drawn when it began and keeps THEME_SEPARATOR.
class ControlOutlines {
 public:
  ControlOutlines() { ImGui::PushStyleColor(ImGuiCol_Border, THEME_CONTROL_OUTLINE.vec4()); }
  ~ControlOutlines() { ImGui::PopStyleColor(); }
  ControlOutlines(const ControlOutlines&) = delete;
  ControlOutlines& operator=(const ControlOutlines&) = delete;
};

}  // namespace hm
