#pragma once
// The window's text styles: weak (dimmed) for secondary information, strong for emphasis,
// monospace for counters, heading for section titles, small for file paths.
#include <string_view>

#include "ui/palette.hpp"

namespace hm::ui {

void weak_text(std::string_view text);
void strong_text(std::string_view text);
void mono_text(std::string_view text);
void heading_text(std::string_view text);
void small_text(std::string_view text);
void coloured_text(std::string_view text, Rgb colour);

}  // namespace hm::ui
