#pragma once
// The fixed dark look of the window, whatever the system's theme.
#include "ui/palette.hpp"

namespace hm {

inline constexpr Rgb THEME_SEPARATOR{38, 49, 60};
inline constexpr Rgb THEME_EXTREME_BG{14, 19, 24};
inline constexpr Rgb THEME_FILL{21, 27, 34};
inline constexpr Rgb THEME_TEXT{230, 237, 243};
// The outline of controls (check boxes, fields, buttons) and of windows: at least 3:1 against
// both the window fill and the fields' fill, so an unchecked box stays visible.
inline constexpr Rgb THEME_CONTROL_OUTLINE{104, 118, 133};

// The contrast ratio of two colours as the web's accessibility guidelines define it (1 to 21).
double contrast_ratio(Rgb a, Rgb b);

void apply_theme();

}  // namespace hm
