#include "ui/fonts.hpp"

#include <cstdio>
#include <span>

#include "core/embedded.hpp"

HM_EMBEDDED_BLOB(hm_font_dejavu_sans)
HM_EMBEDDED_BLOB(hm_font_dejavu_sans_bold)
HM_EMBEDDED_BLOB(hm_font_dejavu_sans_mono)

namespace hm {

namespace {

constexpr ImWchar GLYPH_RANGES[] = {
    0x0020, 0x00FF,  // Basic Latin and Latin-1 (· U+00B7, the accents of country names)
    0x0100, 0x017F,  // Latin Extended-A
    0x2000, 0x206F,  // General Punctuation (— U+2014, • U+2022, … U+2026)
    0x2190, 0x21FF,  // Arrows (→ U+2192)
    0xFFFD, 0xFFFD,  // shown for text that is not valid, and for characters the fonts lack
    0,
};

ImFont* add_font(ImGuiIO& io, std::span<const std::uint8_t> ttf, const char* name, float pixels) {
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;
  std::snprintf(config.Name, sizeof config.Name, "%s, %.0fpx", name, static_cast<double>(pixels));
  // ImGui takes a mutable pointer but only reads the file when it does not own it.
  return io.Fonts->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(ttf.data()), static_cast<int>(ttf.size()), pixels,
                                        &config, GLYPH_RANGES);
}

}  // namespace

const ImWchar* ui_glyph_ranges() { return GLYPH_RANGES; }

namespace {
// The styles of the one toolkit context, for the panels that draw with them.
UiFonts g_fonts;
}  // namespace

UiFonts load_ui_fonts(ImGuiIO& io, float scale) {
  UiFonts fonts;
  // The texture is uploaded whole before the first frame: no empty rows below the glyphs.
  io.Fonts->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  fonts.body = add_font(io, hm_font_dejavu_sans_bytes(), "DejaVu Sans", BODY_FONT_PX * scale);
  fonts.mono = add_font(io, hm_font_dejavu_sans_mono_bytes(), "DejaVu Sans Mono", MONO_FONT_PX * scale);
  fonts.heading = add_font(io, hm_font_dejavu_sans_bold_bytes(), "DejaVu Sans Bold", HEADING_FONT_PX * scale);
  fonts.small_text = add_font(io, hm_font_dejavu_sans_bytes(), "DejaVu Sans", SMALL_FONT_PX * scale);
  fonts.caption = add_font(io, hm_font_dejavu_sans_bytes(), "DejaVu Sans", CAPTION_FONT_PX * scale);
  io.FontDefault = fonts.body;
  io.FontGlobalScale = 1 / scale;
  g_fonts = fonts;
  return fonts;
}

const UiFonts& ui_fonts() { return g_fonts; }

float font_height(ImFont* font) {
  return font ? font->FontSize * ImGui::GetIO().FontGlobalScale : ImGui::GetFontSize();
}

}  // namespace hm
