// How countries, markers and arcs are coloured.
#include <gtest/gtest.h>

#include "app/map_frame_data.hpp"
#include "ui/map/map_layers.hpp"
#include "ui/map/map_style.hpp"

namespace hm {
namespace {

// Compares the r, g and b channels exactly, so a colour that is off by one in any channel fails.
bool same(Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// The s values in the comments fit 0.1 + 0.5 · √share. A share of 1 (40 of 40) gives 0.6, and a
// share of 0.25 (10 of 40) gives 0.35, so a quarter of the traffic still gets more than half the
// colour change.
TEST(HeatColour, GrowsWithTheSquareRootOfTheShare) {
  EXPECT_TRUE(same(heat_colour(40, 40), Rgb{48, 144, 134}));  // s = 0.6
  EXPECT_TRUE(same(heat_colour(10, 40), Rgb{40, 100, 98}));   // s = 0.35
  EXPECT_TRUE(same(heat_colour(1, 1'000'000), Rgb{33, 56, 62}));
}

// 0.5 of the way from 255 to 0 is 127.5, which truncates to 127. With t = 2 the result runs past
// the end colour, so 10 → 20 gives 30. In the last case 10 + 2 · 240 = 490, which is held at 255.
TEST(LerpColour, MovesEachChannelAndTruncates) {
  EXPECT_TRUE(same(lerp_colour(Rgb{0, 100, 255}, Rgb{255, 0, 0}, 0.5f), Rgb{127, 50, 127}));
  EXPECT_TRUE(same(lerp_colour(Rgb{10, 10, 10}, Rgb{20, 20, 20}, 2.0f), Rgb{30, 30, 30}));
  EXPECT_TRUE(same(lerp_colour(Rgb{10, 10, 10}, Rgb{250, 250, 250}, 2.0f), Rgb{255, 255, 255}));
}

// Each CountryState uses designated initializers, and the fields left out keep their defaults. So
// "plain land" is the default state, and the other cases differ from it only in the fields they
// name.
TEST(CountryLook, FillAndOutlineFollowBlockTrafficFocusAndSelection) {
  struct Case {
    const char* what;
    CountryState state;
    Rgb fill, outline;
    float width;
  } cases[] = {
      {"plain land", {}, COLOR_LAND, COLOR_BORDER, 0.5f},
      {"busiest country", {.connections = 8, .max_count = 8}, Rgb{48, 144, 134}, COLOR_BORDER, 0.5f},
      {"blocked with traffic",
       {.blocked = true, .connections = 8, .max_count = 8},
       COLOR_BLOCKED_FILL,
       COLOR_BLOCKED,
       0.8f},
      {"blocked and hovered", {.blocked = true, .hovered = true}, COLOR_BLOCKED_FILL, COLOR_WARN, 1.2f},
      {"dimmed beside a focus process", {.focus_active = true}, Rgb{26, 35, 43}, COLOR_BORDER, 0.5f},
      {"focus country at rest",
       {.focus_active = true, .focus_country = true, .pulse = 0.6f},
       Rgb{48, 144, 134},
       COLOR_ACTIVE,
       1.4f},
      {"selected without traffic", {.selected = true}, Rgb{63, 71, 79}, COLOR_WARN, 1.6f},
      {"selected focus country",
       {.focus_active = true, .focus_country = true, .pulse = 1, .selected = true},
       Rgb{90, 220, 201},
       COLOR_WARN,
       1.6f},
  };
  // SCOPED_TRACE puts the case name on every failure inside the loop. The fill channels are
  // streamed through int so they print as numbers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CountryLook look = country_look(c.state);
    EXPECT_TRUE(same(look.fill, c.fill)) << int(look.fill.r) << "," << int(look.fill.g) << "," << int(look.fill.b);
    EXPECT_TRUE(same(look.outline, c.outline));
    EXPECT_FLOAT_EQ(look.outline_width, c.width);
  }
}

TEST(FocusPulse, BeatsThreeTimesInFourSecondsThenRests) {
  EXPECT_FLOAT_EQ(focus_pulse(0), 0.6f);
  EXPECT_FLOAT_EQ(focus_pulse(2.0f / 3.0f), 1.0f);
  EXPECT_FLOAT_EQ(focus_pulse(4.0f / 3.0f), 0.6f);
  EXPECT_NEAR(focus_pulse(1.0f / 3.0f), 0.8f, 1e-5);
  EXPECT_FLOAT_EQ(focus_pulse(4), 0.6f);
  EXPECT_FLOAT_EQ(focus_pulse(100), 0.6f);
}

// The dot is an optional alpha, and every case with the country selected expects no dot. Arc alpha
// and width follow the focus whenever a focus process is active.
TEST(MarkerLook, DotsAndArcsBySelectionAndFocus) {
  struct Case {
    const char* what;
    bool any_selected, selected, focus_active, marker_focus;
    std::optional<int> dot;
    int arc_alpha;
    float arc_width;
  } cases[] = {
      {"nothing selected, no focus", false, false, false, false, 255, 90, 1.0f},
      {"another marker than the focus's", false, false, true, false, 90, 51, 1.0f},
      {"the focus's marker", false, false, true, true, 255, 230, 1.6f},
      {"the selected country", true, true, false, false, std::nullopt, 230, 1.6f},
      {"beside the selected country", true, false, false, false, 90, 23, 1.0f},
      // With a focus process the arcs follow the focus even for the selected country.
      {"selected, not the focus's", true, true, true, false, std::nullopt, 51, 1.0f},
      {"selected and the focus's", true, true, true, true, std::nullopt, 230, 1.6f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MarkerLook look = marker_look(c.any_selected, c.selected, c.focus_active, c.marker_focus);
    // Converts dot_alpha to optional<int> so it compares with the case's value whatever its stored
    // type.
    EXPECT_EQ(look.dot_alpha ? std::optional<int>(*look.dot_alpha) : std::nullopt, c.dot);
    EXPECT_EQ(look.arc_alpha, c.arc_alpha);
    EXPECT_FLOAT_EQ(look.arc_width, c.arc_width);
  }
}

}  // namespace
}  // namespace hm
