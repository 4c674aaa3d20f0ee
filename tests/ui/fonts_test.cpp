#include "ui/fonts.hpp"

#include <gtest/gtest.h>

namespace hm {
namespace {

// A context with the fonts loaded and the atlas built, as the renderer would build it.
class FontAtlas : public testing::Test {
 protected:
  void SetUp() override {
    context_ = ImGui::CreateContext();
    fonts_ = load_ui_fonts(ImGui::GetIO());
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    ASSERT_NE(pixels, nullptr);
  }
  void TearDown() override { ImGui::DestroyContext(context_); }

  ImGuiContext* context_ = nullptr;
  UiFonts fonts_;
};

TEST_F(FontAtlas, EveryStyleHoldsTheCharactersOfTheWindowsTexts) {
  const ImWchar needed[] = {
      'A',    'z',    '0',    '~',     // Basic Latin
      0x00A9, 0x00B7, 0x00D7, 0x00E9,  // © · × é
      0x00C5, 0x00F4, 0x00FC,          // Å ô ü (country names)
      0x0141, 0x017E,                  // Ł ž (Latin Extended-A)
      0x2013, 0x2014, 0x2022, 0x2026,  // – — • …
      0x2192, 0x2194,                  // → ↔
      0xFFFD,
  };
  for (ImFont* font : {fonts_.body, fonts_.mono, fonts_.heading, fonts_.small_text, fonts_.caption}) {
    ASSERT_NE(font, nullptr);
    SCOPED_TRACE(font->GetDebugName());
    for (ImWchar c : needed) EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << "U+" << std::hex << c;
    // Characters outside the ranges show as U+FFFD, and elided text ends in "…".
    EXPECT_EQ(font->FallbackChar, 0xFFFD);
    EXPECT_EQ(font->EllipsisChar, 0x2026);
  }
}

TEST_F(FontAtlas, BodyIsTheDefaultAndTheStylesDifferInSize) {
  EXPECT_EQ(ImGui::GetIO().FontDefault, fonts_.body);
  EXPECT_EQ(fonts_.body->FontSize, BODY_FONT_PX);
  EXPECT_LT(fonts_.small_text->FontSize, fonts_.body->FontSize);
  EXPECT_GT(fonts_.heading->FontSize, fonts_.body->FontSize);
  // Monospace: a digit and a wide letter take the same advance.
  EXPECT_EQ(fonts_.mono->FindGlyphNoFallback('1')->AdvanceX, fonts_.mono->FindGlyphNoFallback('W')->AdvanceX);
  EXPECT_NE(fonts_.body->FindGlyphNoFallback('i')->AdvanceX, fonts_.body->FindGlyphNoFallback('W')->AdvanceX);
}

// The embedded font files outlive every atlas: destroying one must not free them, and a later
// atlas builds from the same bytes.
TEST(FontAtlasLifetime, FontsLoadAgainAfterAContextIsDestroyed) {
  for (int round = 0; round < 2; ++round) {
    ImGuiContext* context = ImGui::CreateContext();
    UiFonts fonts = load_ui_fonts(ImGui::GetIO());
    ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
    EXPECT_NE(fonts.body->FindGlyphNoFallback(0x2192), nullptr);
    ImGui::DestroyContext(context);
  }
}

}  // namespace
}  // namespace hm

namespace hm {
namespace {

// On a display of two pixels per point the glyphs are made twice as large and drawn at their
// size in points, which the renderer then draws twice as large: sharp text twice as tall.
TEST(FontScale, GlyphsAreMadeAtThePixelSizeAndMeasuredInPoints) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  const UiFonts fonts = load_ui_fonts(io, 2);
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
  EXPECT_EQ(fonts.body->FontSize, 2 * BODY_FONT_PX);
  EXPECT_EQ(fonts.heading->FontSize, 2 * HEADING_FONT_PX);
  EXPECT_EQ(font_height(fonts.body), BODY_FONT_PX);
  EXPECT_EQ(font_height(fonts.caption), CAPTION_FONT_PX);
  const ImFontGlyph* h = fonts.body->FindGlyphNoFallback('H');
  ASSERT_NE(h, nullptr);
  // The glyph's bitmap is twice as tall as at one pixel per point.
  ImGuiContext* plain_context = ImGui::CreateContext();
  ImGui::SetCurrentContext(plain_context);
  const UiFonts plain = load_ui_fonts(ImGui::GetIO());
  ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
  const ImFontGlyph* plain_h = plain.body->FindGlyphNoFallback('H');
  EXPECT_NEAR(h->Y1 - h->Y0, 2 * (plain_h->Y1 - plain_h->Y0), 1.0f);
  EXPECT_EQ(font_height(plain.body), BODY_FONT_PX);
  ImGui::DestroyContext(plain_context);
  ImGui::SetCurrentContext(context);
  ImGui::DestroyContext(context);
}

}  // namespace
}  // namespace hm
