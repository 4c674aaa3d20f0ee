// The map's view: projection and its cache, zoom, pan and the country under a point.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "map/map_view.hpp"

namespace hm {
namespace {

const std::vector<MapCountry>& built_in() {
  static const MapCountries countries = load_world_map();
  return *countries;
}

std::size_t index_of(std::string_view code) {
  for (std::size_t i = 0; i < built_in().size(); ++i)
    if (built_in()[i].code_text() == code) return i;
  throw std::out_of_range(std::string(code));
}

// A rectangle twice as wide as high, so one degree is as wide as it is high.
constexpr MapRect RECT{100, 50, 820, 410};

TEST(MapProjection, PlacesTheCentreInTheMiddleAndScalesByZoom) {
  MapView view;
  struct Case {
    float zoom, center_lon, center_lat, lon, lat, x, y;
  } cases[] = {
      {1, 0, 20, 0, 20, 460, 230},      // the centre
      {1, 0, 20, 180, 20, 820, 230},    // the east edge at zoom 1
      {1, 0, 20, -90, -70, 280, 410},   // 90° west, bottom edge
      {2, 10, 0, 10, 45, 460, 50},      // north is up; zoom doubles the scale
      {0.5, 0, 20, 180, 20, 640, 230},  // zoomed out: 360° fill half the width
  };
  for (const Case& c : cases) {
    view.zoom = c.zoom;
    view.center_lon = c.center_lon;
    view.center_lat = c.center_lat;
    const ScreenPoint p = project(view, RECT, c.lon, c.lat);
    EXPECT_FLOAT_EQ(p.x, c.x) << c.lon << "," << c.lat;
    EXPECT_FLOAT_EQ(p.y, c.y) << c.lon << "," << c.lat;
  }
}

TEST(MapZoom, StaysWithinItsLimitsAndNeverJumpsMoreThanTwofoldInOneFrame) {
  struct Case {
    float start, scroll, expected;
  } cases[] = {
      {1, 0, 1},        // no scroll, no change
      {1, 100, 1.15f},  // 1 + 0.0015 · 100
      {1, -100, 0.85f},
      {1, 100000, 2},      // factor capped at 2
      {1, -100000, 0.5f},  // and at 0.5
      {12, 100000, 16},    // zoom capped at 16
      {0.6f, -100000, 0.5f},
  };
  for (const Case& c : cases) {
    MapView view;
    view.zoom = c.start;
    zoom_map(view, c.scroll);
    EXPECT_FLOAT_EQ(view.zoom, c.expected) << c.start << " " << c.scroll;
  }
}

TEST(MapPan, DragsNorthUntil85AndSidewaysWithoutEnd) {
  MapView view;
  pan_map(view, 720, 360, 0, 36);  // 36 points of 360 at zoom 1: 18°
  EXPECT_FLOAT_EQ(view.center_lat, 38);
  for (int i = 0; i < 10; ++i) pan_map(view, 720, 360, 0, 100);
  EXPECT_FLOAT_EQ(view.center_lat, 85);
  for (int i = 0; i < 10; ++i) pan_map(view, 720, 360, -100, 0);
  EXPECT_FLOAT_EQ(view.center_lon, 500);  // no wrap at ±180

  view.zoom = 4;
  pan_map(view, 720, 360, 72, 0);  // a quarter of the degrees per point
  EXPECT_FLOAT_EQ(view.center_lon, 491);

  const MapView before = view;
  pan_map(view, 0, 360, 50, 50);
  pan_map(view, 720, 0, 50, 50);
  EXPECT_EQ(view.center_lon, before.center_lon);
  EXPECT_EQ(view.center_lat, before.center_lat);
}

TEST(MapPan, ResetRestoresTheStartView) {
  MapView view;
  view.zoom = 7;
  view.center_lon = -300;
  view.center_lat = 80;
  view.hovered = "FR";
  reset_map_view(view);
  EXPECT_EQ(view.zoom, 1);
  EXPECT_EQ(view.center_lon, 0);
  EXPECT_EQ(view.center_lat, 20);
  EXPECT_EQ(view.hovered, "FR");
}

TEST(ProjectionCache, IsBuiltOnceAndRebuiltWhenItsKeyChanges) {
  MapView view;
  EXPECT_TRUE(refresh_projection(view, built_in(), RECT));
  EXPECT_EQ(view.points.size(), 10'257u);
  EXPECT_EQ(view.screens.size(), 175u);
  const ScreenPoint us = view.screens[index_of("US")].label;
  EXPECT_NEAR(us.x, 460 + -99.06 * 2, 0.01);
  EXPECT_NEAR(us.y, 230 - (39.50 - 20) * 2, 0.01);
  EXPECT_FALSE(refresh_projection(view, built_in(), RECT));

  view.zoom = 2;
  EXPECT_TRUE(refresh_projection(view, built_in(), RECT));
  view.center_lon = 1;
  EXPECT_TRUE(refresh_projection(view, built_in(), RECT));
  EXPECT_TRUE(refresh_projection(view, built_in(), MapRect{100, 50, 820, 400}));
  EXPECT_FALSE(refresh_projection(view, built_in(), MapRect{100, 50, 820, 400}));
  EXPECT_EQ(view.points.size(), 10'257u);  // rebuilt, not appended

  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(refresh_projection(view, built_in(), MapRect{nan, 50, 820, 400}));
  EXPECT_TRUE(refresh_projection(view, built_in(), MapRect{nan, 50, 820, 400}));
}

TEST(ProjectionCache, KeepsABoundingBoxPerPolygon) {
  MapView view;
  refresh_projection(view, built_in(), RECT);
  const CountryScreen& fiji = view.screens[index_of("FJ")];
  ASSERT_FALSE(fiji.ranges.empty());
  for (const PolygonScreen& range : fiji.ranges) {
    for (std::uint32_t i = range.start; i < range.end; ++i) {
      EXPECT_TRUE(range.bounds.contains(view.points[i]));
    }
    EXPECT_TRUE(range.fillable || range.size() < 3);
  }
}

TEST(RingContains, UsesTheEvenOddRuleWithHalfOpenHorizontalEdges) {
  const std::vector<ScreenPoint> square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  // A U shape: the notch between its arms is outside.
  const std::vector<ScreenPoint> u{{0, 0}, {9, 0}, {9, 9}, {6, 9}, {6, 3}, {3, 3}, {3, 9}, {0, 9}};
  struct Case {
    const std::vector<ScreenPoint>* ring;
    ScreenPoint p;
    bool inside;
  } cases[] = {
      {&square, {5, 5}, true},   {&square, {15, 5}, false}, {&square, {-1, 5}, false},
      {&square, {5, 0}, true},    // on the upper edge in screen terms (smaller y): counted in
      {&square, {5, 10}, false},  // on the lower one: the horizontal edge is no crossing
      {&u, {1.5f, 6}, true},     {&u, {4.5f, 6}, false},    {&u, {4.5f, 1}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(ring_contains(*c.ring, c.p), c.inside) << c.p.x << "," << c.p.y;
}

TEST(CountryAt, FindsTheFirstCountryInMapOrder) {
  MapView view;
  refresh_projection(view, built_in(), RECT);
  const auto at_label = [&](std::string_view code) -> std::string {
    const auto hit = country_at(view, view.screens[index_of(code)].label);
    return hit ? std::string(built_in()[*hit].code_text()) : "none";
  };
  EXPECT_EQ(at_label("FR"), "FR");
  EXPECT_EQ(at_label("BR"), "BR");
  // Lesotho lies inside South Africa's ring, and South Africa comes first.
  EXPECT_EQ(at_label("LS"), "ZA");
  EXPECT_FALSE(country_at(view, project(view, RECT, -30, 0)));  // the Atlantic
}

TEST(CountryAt, FindsNothingOnAnEmptyMapOrAZeroSizeRectangle) {
  MapView view;
  refresh_projection(view, {}, RECT);
  EXPECT_FALSE(country_at(view, {460, 230}));
  refresh_projection(view, built_in(), MapRect{300, 300, 300, 300});
  EXPECT_FALSE(country_at(view, {300, 300}));
}

}  // namespace
}  // namespace hm
