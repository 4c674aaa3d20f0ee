#pragma once
// The window's text styles: weak (dimmed) for secondary information, strong for emphasis,
// monospace for counters, heading for section titles, small for file paths.
#include <optional>
#include <string_view>

#include <imgui.h>

#include "ui/palette.hpp"

namespace hm::ui {

void weak_text(std::string_view text);
void strong_text(std::string_view text);
void mono_text(std::string_view text);
void heading_text(std::string_view text);
void small_text(std::string_view text);
void coloured_text(std::string_view text, Rgb colour);

// Shows `text` as a tooltip while the pointer is over the last item (as `flags` count it),
// wrapped so that it stays readable and within the window however long it is.
void hover_text(std::string_view text, ImGuiHoveredFlags flags = 0);

// A label of a fixed size whose text stays on one line, cut with "…" when too long; in `font`
// (the default when null) and `colour` (the text colour when none).
void elided_text(std::string_view text, std::optional<Rgb> colour, ImFont* font, ImVec2 size);

// The styles above by name, for texts laid out before they are drawn.
enum class TextStyle { Plain, Strong, Weak, Mono, Heading, Small };

// The font of a style; null for the default one.
ImFont* font_of(TextStyle style);

// `text` in `style` (in `colour` where given) on one line `width` wide, cut with "…" when too
// long; the item is as high as the style's font.
void styled_text(std::string_view text, TextStyle style, std::optional<Rgb> colour, float width);

}  // namespace hm::ui
