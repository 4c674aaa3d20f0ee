#pragma once
// The window's text styles, built from the fonts embedded in the executable.
#include <imgui.h>

namespace hm {

inline constexpr float BODY_FONT_PX = 15;
inline constexpr float MONO_FONT_PX = 14;
inline constexpr float HEADING_FONT_PX = 18;
inline constexpr float SMALL_FONT_PX = 13;

struct UiFonts {
  ImFont* body = nullptr;        // proportional text, the default font
  ImFont* mono = nullptr;        // counters
  ImFont* heading = nullptr;     // section titles
  ImFont* small_text = nullptr;  // file paths ("small" is a macro in Windows headers)
};

// Adds the four styles to io.Fonts, body first so it is the default. Call before the renderer
// builds the font texture. The atlas reads the font files from the executable's own data and
// never frees them.
UiFonts load_ui_fonts(ImGuiIO& io);

// The styles the last load_ui_fonts made.
const UiFonts& ui_fonts();

// The code points every style holds, as ImGui's zero-terminated pairs of first and last: every
// character the window's own texts use, and U+FFFD for text that is not valid.
const ImWchar* ui_glyph_ranges();

}  // namespace hm
