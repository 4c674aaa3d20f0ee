#pragma once
// The fixed dark look of the window, whatever the system's theme.
#include "ui/palette.hpp"

namespace hm {

inline constexpr Rgb THEME_SEPARATOR{38, 49, 60};
inline constexpr Rgb THEME_EXTREME_BG{14, 19, 24};
inline constexpr Rgb THEME_FILL{21, 27, 34};
inline constexpr Rgb THEME_TEXT{230, 237, 243};

void apply_theme();

}  // namespace hm
