// Texts in less room than they need: how a row's room is shared out, how a text is cut, and how
// a text is broken into lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <functional>

#include <fmt/format.h>

#include "../support/headless_ui.hpp"
#include "ui/text_fit.hpp"

namespace hm {
namespace {

using ui::FitPart;

// As these cases use it, a FitPart gives a text's full width, its shortest cut width, its rank,
// and whether it must stay rather than be left out.
TEST(FitParts, LowerRanksYieldFirstAndWhatStaysIsCutLast) {
  // The gap between two shown parts. In the second case 100 + 8 + 60 = 168 exceeds 160 by 8, so
  // the rank-0 part is cut from 60 to 52.
  constexpr float SPACING = 8;
  struct Case {
    const char* what;
    std::vector<FitPart> parts;
    float room;
    // Expected widths per part; 0 means the part is left out. In the fourth case the rank-0 part
    // goes to its shortest (100 to 40), leaving 78 − 60 = 18 more to save, so the other part goes
    // from 70 to 52, giving 40 + 8 + 52 = 100.
    std::vector<float> widths;
  } cases[] = {
      {"all fit", {{50, 10, 0, false}, {30, 10, 0, false}}, 100, {50, 30}},
      {"the lower rank is cut first, as far as needed", {{100, 40, 1, true}, {60, 20, 0, false}}, 160, {100, 52}},
      {"a text that cannot be cut short enough is left out, and the room it frees is not lost",
       {{100, 40, 1, true}, {60, 20, 0, false}},
       120,
       {100, 0}},
      {"a text that stays is cut to its shortest before others are cut",
       {{100, 40, 0, true}, {70, 45, 1, false}},
       100,
       {40, 52}},
      {"a text that stays gets back what leaving another out freed",
       {{100, 40, 0, true}, {70, 45, 1, false}},
       60,
       {60, 0}},
      {"of equal ranks the later text yields first", {{50, 20, 0, false}, {50, 20, 0, false}}, 90, {50, 32}},
      {"a text kept whole is left out rather than cut", {{50, 20, 1, true}, {40, 40, 0, false}}, 80, {50, 0}},
      {"texts that stay are cut below their shortest only when nothing else is left",
       {{50, 20, 0, true}, {40, 40, 1, true}},
       50,
       {2, 40}},
      {"no room at all", {{50, 20, 0, true}}, -5, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fifth case: shortest widths 40 + 8 + 45 = 93 exceed 60, so the part that may go is
    // dropped. Its gap is freed too, and the staying part grows back to 60.
    const std::vector<float> widths = ui::fit_parts(c.parts, SPACING, c.room);
    ASSERT_EQ(widths.size(), c.widths.size());
    // In the eighth case both parts must stay, and 20 + 8 + 40 = 68 > 50, so the lower rank is cut
    // below its shortest, to 2.
    for (std::size_t i = 0; i < widths.size(); ++i) EXPECT_FLOAT_EQ(widths[i], c.widths[i]) << "part " << i;
  }
}

// through_first_number gives the byte length up to the end of the first run of digits, or 0 when
// there is none. "· 12" is five bytes because the dot takes two. first_characters counts UTF-8
// characters: two characters of "Åland" are three bytes, and asking for more than "RU" holds gives
// its whole length.
TEST(KeptStarts, EndAtTheFirstNumberOrAfterSomeCharacters) {
  EXPECT_EQ(ui::through_first_number("(175 conns)"), std::string_view("(175").size());
  EXPECT_EQ(ui::through_first_number("· 12 to DE"), std::string_view("· 12").size());
  EXPECT_EQ(ui::through_first_number("never fetched"), 0u);
  EXPECT_EQ(ui::first_characters("Åland Islands", 2), std::string_view("Ål").size());
  EXPECT_EQ(ui::first_characters("RU", 8), 2u);
}

class TextFit : public ::testing::Test {
 protected:
  // Runs `body` inside a frame, where the fonts measure text.
  void in_frame(const std::function<void()>& body) {
    ui.frame(body);
  }
  test::HeadlessUi ui;
};

// Each case is checked against the width its own text measures, so the test does not depend on the
// font's sizes.
TEST_F(TextFit, ACutTextIsTheLongestStartThatFitsFollowedByAnEllipsis) {
  in_frame([] {
    auto width = [](std::string_view text) { return ui::text_width(text, nullptr); };
    // Room one pixel short of this fits not even the ellipsis, so the result is empty.
    const float ellipsis = width("…");
    struct Case {
      std::string text;
      float width;
      std::string shown;
    } cases[] = {
        {"blocked today", width("blocked today"), "blocked today"},
        {"blocked today", width("blocked today") - 1, "blocked tod…"},
        // The blank before the cut is not kept: the ellipsis follows the word.
        {"blocked today", width("blocked t…") - 1, "blocked…"},
        // Too narrow for a letter and the ellipsis: the ellipsis alone, never a letter alone.
        {"blocked today", width("b…") - 1, "…"},
        {"blocked today", ellipsis - 1, ""},
        // A character of several bytes is cut whole or not at all.
        {"Åland Islands", width("Å…"), "Å…"},
        {"Åland Islands", width("Å…") - 1, "…"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} in {}", c.text, c.width));
      const std::string shown = ui::cut_to_width(c.text, nullptr, c.width);
      EXPECT_EQ(shown, c.shown);
      // Whatever the cut, the shown text never exceeds the room it was given.
      EXPECT_LE(width(shown), c.width);
    }
  });
}

// Splits at `at` and drops empty pieces, so runs of separators count as one. For example "a  b"
// gives "a", "b". When find returns npos, min ends the last piece at the end of the text and start
// moves past the end, which stops the loop.
std::vector<std::string> split(std::string_view text, char at) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(at, start), text.size());
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

TEST_F(TextFit, LinesBreakBetweenWordsOnly) {
  in_frame([] {
    ImFont* font = ImGui::GetFont();
    constexpr float SIZE = 13;
    auto width = [&](std::string_view text) {
      return font->CalcTextSizeA(SIZE, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
    };
    // The double blanks, the middle dot, "python3.11" with its point, and the closing "…" test
    // where a break may fall.
    const std::string text = "Germany (DE)  12 connections  ·  python3.11, thunderbird-bin, …";
    // With room equal to the text's own width, nothing is broken.
    EXPECT_EQ(ui::wrap_at_blanks(text, font, SIZE, width(text)), text);
    // The toolkit's own wrapping would break after the point of "python3.".
    for (const float room : {width("Germany (DE)  12 connections  ·  python3."), width("thunderbird-bin, …"),
                             width("thunderbird-bin,")}) {
      SCOPED_TRACE(room);
      const std::string lines = ui::wrap_at_blanks(text, font, SIZE, room);
      // Each of these rooms is too narrow for the whole text, so at least one break must appear.
      EXPECT_NE(lines.find('\n'), std::string::npos);
      for (const std::string& line : split(lines, '\n')) {
        EXPECT_LE(width(line), room) << line;
        EXPECT_NE(line.front(), ' ') << line;
        // Breaks replace blanks, so no line begins or ends with one.
        EXPECT_NE(line.back(), ' ') << line;
      }
      std::string rejoined = lines;
      std::replace(rejoined.begin(), rejoined.end(), '\n', ' ');
      // Turning breaks back into blanks gives the same words, so no word was split or dropped at
      // these rooms.
      EXPECT_EQ(split(rejoined, ' '), split(text, ' ')) << lines;
    }
    // A word longer than a whole line is cut, with "…".
    const float narrow = width("python3.11") + 1;
    const std::vector<std::string> lines =
        split(ui::wrap_at_blanks("python3.11 thunderbird-bin", font, SIZE, narrow), '\n');
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "python3.11");
    EXPECT_TRUE(lines[1].ends_with("…")) << lines[1];
    // "…" is three bytes in UTF-8. What is left once they are removed must be a start of the cut
    // word.
    EXPECT_TRUE(std::string_view("thunderbird-bin").starts_with(lines[1].substr(0, lines[1].size() - 3))) << lines[1];
    EXPECT_LE(width(lines[1]), narrow);
  });
}

}  // namespace
}  // namespace hm
