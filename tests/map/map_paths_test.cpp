// Arcs and dashes of the map.
#include <gtest/gtest.h>

#include <cmath>

#include "map/map_paths.hpp"

namespace hm {
namespace {

using Dashes = std::vector<std::vector<ScreenPoint>>;

Dashes dashes_of(const std::vector<ScreenPoint>& line, float dash, float gap) {
  Dashes out;
  for_each_dash(line, dash, gap, [&](std::span<const ScreenPoint> d) { out.emplace_back(d.begin(), d.end()); });
  return out;
}

TEST(ArcControlPoint, BowsUpByAFifthOfTheLengthButNotAboveTheLimit) {
  const ScreenPoint c = arc_control_point({0, 100}, {100, 100}, 0);
  EXPECT_FLOAT_EQ(c.x, 50);
  EXPECT_FLOAT_EQ(c.y, 100 - 22);
  EXPECT_FLOAT_EQ(arc_control_point({0, 10}, {100, 10}, 4).y, 4);
}

TEST(SampleQuadratic, RunsFromStartToEndThroughTheControlPointsPull) {
  const auto points = sample_quadratic({0, 0}, {50, 100}, {100, 0}, 36);
  ASSERT_EQ(points.size(), 37u);
  EXPECT_EQ(points.front(), (ScreenPoint{0, 0}));
  EXPECT_EQ(points.back(), (ScreenPoint{100, 0}));
  EXPECT_FLOAT_EQ(points[18].x, 50);
  EXPECT_FLOAT_EQ(points[18].y, 50);  // halfway to the control point at t = 0.5
}

TEST(ForEachDash, CutsDashesAndGapsAlongTheLineAcrossCorners) {
  // 30 long: dashes at 0-6, 10-16, 20-26.
  const Dashes straight = dashes_of({{0, 0}, {30, 0}}, 6, 4);
  ASSERT_EQ(straight.size(), 3u);
  EXPECT_FLOAT_EQ(straight[1].front().x, 10);
  EXPECT_FLOAT_EQ(straight[1].back().x, 16);

  // The corner at 12 falls inside the second dash, which bends with it.
  const Dashes bent = dashes_of({{0, 0}, {12, 0}, {12, 10}}, 6, 4);
  ASSERT_EQ(bent.size(), 3u);
  EXPECT_EQ(bent[1].size(), 3u);
  EXPECT_EQ(bent[1][1], (ScreenPoint{12, 0}));
  EXPECT_FLOAT_EQ(bent[1].back().y, 4);
  EXPECT_FLOAT_EQ(bent[2].front().y, 8);  // the last dash is cut short by the line's end
  EXPECT_FLOAT_EQ(bent[2].back().y, 10);

  // Repeated points add nothing; a line of no length has no dash.
  EXPECT_EQ(dashes_of({{0, 0}, {0, 0}, {30, 0}}, 6, 4).size(), 3u);
  EXPECT_TRUE(dashes_of({{5, 5}, {5, 5}}, 6, 4).empty());
  EXPECT_TRUE(dashes_of({{0, 0}, {INFINITY, 0}}, 6, 4).empty());
}

}  // namespace
}  // namespace hm
