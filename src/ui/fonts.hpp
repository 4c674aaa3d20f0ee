#pragma once
// The window's text styles, built from the fonts embedded in the executable.
#include <imgui.h>

namespace hm {

inline constexpr float BODY_FONT_PX = 15;
inline constexpr float MONO_FONT_PX = 14;
inline constexpr float HEADING_FONT_PX = 18;
inline constexpr float SMALL_FONT_PX = 13;
inline constexpr float CAPTION_FONT_PX = 12;

struct UiFonts {
  ImFont* body = nullptr;        // proportional text, the default font
  ImFont* mono = nullptr;        // counters
  ImFont* heading = nullptr;     // section titles
  ImFont* small_text = nullptr;  // file paths ("small" is a macro in Windows headers)
  ImFont* caption = nullptr;     // the map's legend
};

// Adds the styles to io.Fonts, body first so it is the default. Call before the renderer
// builds the font texture. The atlas takes its own copy of each font file from the
// executable's data. With a `scale` of pixels per point above 1 the glyphs are made that much
// larger and drawn at their size in points (io.FontGlobalScale), so text stays sharp on a
// scaled display.
UiFonts load_ui_fonts(ImGuiIO& io, float scale = 1);

// The height in points of a style's text; the current font's when `font` is null.
float font_height(ImFont* font);

// The styles the last load_ui_fonts made.
const UiFonts& ui_fonts();

// The code points every style holds, as ImGui's zero-terminated pairs of first and last: every
// character the window's own texts use, and U+FFFD for text that is not valid.
const ImWchar* ui_glyph_ranges();

}  // namespace hm
