/*
 * Checks the world map embedded in the binary and decoded by load_world_map. It covers the exact
 * byte size and totals, the country order and codes, the display names, the polygon counts, ring
 * shape and orientation, the triangle lists, the antimeridian, and each label point. The decoded
 * list is loaded once and shared by every test. The helpers recompute geometry in double precision
 * from the stored points, with lon as x and lat as y.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>

#include "core/embedded.hpp"
#include "map/world_map.hpp"

HM_EMBEDDED_BLOB(hm_world_map)

namespace hm {
namespace {

const std::vector<MapCountry>& built_in() {
  // A function-local static decodes the blob on first use only; every later call reuses it.
  static const MapCountries countries = load_world_map();
  return *countries;
}

const MapCountry& country(std::string_view code) {
  for (const MapCountry& c : built_in())
    if (c.code_text() == code) return c;
  // A code that is absent from the map throws, which fails the calling test.
  throw std::out_of_range(std::string(code));
}

// Twice the signed shoelace area, in double precision; negative for a clockwise ring.
double twice_signed_area(const std::vector<MapPoint>& ring) {
  double sum = 0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const MapPoint& p = ring[i];
    const MapPoint& q = ring[(i + 1) % ring.size()];
    // For example, the square (0,0), (0,1), (1,1), (1,0) has cross terms 0, -1, -1 and 0. The sum
    // is -2: an area of 1, walked clockwise.
    sum += double(p.lon) * q.lat - double(q.lon) * p.lat;
  }
  return sum;
}

double triangles_area(const MapPolygon& polygon) {
  double sum = 0;
  // Each full triple of indices is one triangle, and half the absolute cross product is its area;
  // one or two trailing indices are ignored.
  for (std::size_t i = 0; i + 2 < polygon.indices.size(); i += 3) {
    const MapPoint& a = polygon.points[polygon.indices[i]];
    const MapPoint& b = polygon.points[polygon.indices[i + 1]];
    const MapPoint& c = polygon.points[polygon.indices[i + 2]];
    sum += std::abs((double(b.lon) - a.lon) * (double(c.lat) - a.lat) -
                    (double(c.lon) - a.lon) * (double(b.lat) - a.lat)) / 2;
  }
  return sum;
}

const MapPolygon& largest_polygon(const MapCountry& c) {
  const MapPolygon* best = &c.polygons.front();
  for (const MapPolygon& p : c.polygons)
    if (std::abs(twice_signed_area(p.points)) > std::abs(twice_signed_area(best->points))) best = &p;
  return *best;
}

bool is_antarctic_ring(const MapCountry& c, const MapPolygon& p) {
  // Compares addresses, so p must refer into c.polygons, not be a copy.
  return c.code_text() == "AQ" && &p == &largest_polygon(c);
}

TEST(BuiltInMap, HasTheExpectedFigures) {
  // These figures are exact, so any change to the embedded data must update them.
  EXPECT_EQ(hm_world_map_bytes().size(), 204'548u);
  std::size_t polygons = 0, points = 0, indices = 0;
  for (const MapCountry& c : built_in()) {
    polygons += c.polygons.size();
    for (const MapPolygon& p : c.polygons) {
      points += p.points.size();
      indices += p.indices.size();
    }
  }
  EXPECT_EQ(built_in().size(), 175u);
  EXPECT_EQ(polygons, 286u);
  EXPECT_EQ(points, 10'257u);
  EXPECT_EQ(indices, 29'052u);
}

TEST(BuiltInMap, CountriesComeInDrawingOrderWithUniqueCodes) {
  std::string order;
  std::set<std::string> codes;
  for (const MapCountry& c : built_in()) {
    if (!order.empty()) order += ' ';
    order += c.code_text();
    codes.emplace(c.code_text());
    for (char ch : c.code) EXPECT_TRUE(ch >= 'A' && ch <= 'Z') << c.name;
  }
  EXPECT_EQ(codes.size(), built_in().size());
  // The whole order is compared as one string, so a failure shows where it differs.
  EXPECT_EQ(order,
            "FJ TZ EH CA US KZ UZ PG ID AR CL CD SO KE SD TD HT DO RU BS FK NO GL TF TL ZA LS MX UY BR BO PE CO PA CR NI HN SV GT BZ VE GY SR FR EC PR JM CU ZW BW NA SN ML MR BJ NE NG CM TG GH CI GN GW LR SL BF CF CG GA GQ ZM MW MZ SZ AO BI IL LB MG PS GM TN DZ JO AE QA KW IQ OM VU KH TH LA MM VN KP KR MN IN BD BT NP PK AF TJ KG TM IR SY AM SE BY UA PL AT HU MD RO LT LV EE DE BG GR TR AL HR CH LU BE NL PT ES IE NC SB NZ AU LK CN TW IT DK GB IS AZ GE PH MY BN SI FI SK CZ ER JP PY YE SA AQ CY MA EG LY ET DJ UG RW BA MK RS ME XK TT SS");
}

TEST(BuiltInMap, NamesAreShortAsciiDisplayNames) {
  EXPECT_EQ(built_in().front().name, "Fiji");
  EXPECT_EQ(built_in().back().name, "South Sudan");
  const std::map<std::string, std::string> some = {
      {"US", "United States of America"}, {"CN", "People's Republic of China"},
      {"CI", "Ivory Coast"},              {"XK", "Kosovo"},
      {"TF", "French Southern and Antarctic Lands"}, {"CZ", "Czech Republic"},
  };
  for (const auto& [code, name] : some) EXPECT_EQ(country(code).name, name);
  for (const MapCountry& c : built_in()) {
    EXPECT_FALSE(c.name.empty());
    EXPECT_LE(c.name.size(), 35u) << c.name;
    for (unsigned char ch : c.name) EXPECT_LT(ch, 0x80) << c.name;
  }
}

TEST(BuiltInMap, PolygonsPerCountry) {
  const std::map<std::string, std::size_t> most = {{"CA", 30}, {"RU", 14}, {"ID", 13}, {"US", 10},
                                                   {"AQ", 8},  {"PH", 7},  {"SB", 5},  {"FJ", 3}};
  for (const auto& [code, count] : most) EXPECT_EQ(country(code).polygons.size(), count) << code;
  std::size_t single = 0;
  // Each bool adds 0 or 1, counting the countries that have exactly one polygon.
  for (const MapCountry& c : built_in()) single += c.polygons.size() == 1;
  EXPECT_EQ(single, 146u);

  // North Korea's one-point ring, the only ring without triangles.
  std::size_t one_point_rings = 0;
  for (const MapCountry& c : built_in()) {
    for (const MapPolygon& p : c.polygons) {
      // A ring of fewer than 3 points can have no triangles; exactly one such ring may exist, and
      // only in KP.
      if (p.points.size() < 3) {
        ++one_point_rings;
        EXPECT_EQ(c.code_text(), "KP");
        EXPECT_EQ(p.points.size(), 1u);
        EXPECT_TRUE(p.indices.empty());
      }
    }
  }
  EXPECT_EQ(one_point_rings, 1u);
}

TEST(BuiltInMap, RingsAreOpenClockwiseAndInRange) {
  for (const MapCountry& c : built_in()) {
    for (const MapPolygon& p : c.polygons) {
      const auto& ring = p.points;
      for (const MapPoint& pt : ring) {
        EXPECT_TRUE(pt.lon >= -180 && pt.lon <= 180) << c.name;
        EXPECT_TRUE(pt.lat >= -90 && pt.lat <= 83.65f) << c.name;
      }
      if (ring.size() >= 2) {
        // Rings are open: the closing edge from the last point back to the first is implied, as
        // the modulo in the helpers assumes.
        EXPECT_FALSE(ring.front().lon == ring.back().lon && ring.front().lat == ring.back().lat)
            << c.name << " repeats its first point at the end";
      }
      if (ring.size() >= 3) {
        // Rings of fewer than 3 points enclose no area and are skipped.
        EXPECT_LT(twice_signed_area(ring), 0) << c.name << " runs anticlockwise";
      }
    }
  }
}

TEST(BuiltInMap, NoEdgeCrossesTheAntimeridianButAntarcticasClosingEdge) {
  std::set<std::string> on_east_edge, on_west_edge;
  for (const MapCountry& c : built_in()) {
    for (const MapPolygon& p : c.polygons) {
      const auto& ring = p.points;
      for (std::size_t i = 0; i < ring.size(); ++i) {
        if (ring[i].lon == 180) on_east_edge.emplace(c.code_text());
        if (ring[i].lon == -180) on_west_edge.emplace(c.code_text());
        const MapPoint& a = ring[i];
        const MapPoint& b = ring[(i + 1) % ring.size()];
        // Antarctica's largest ring ends at (180, -90) and starts at (-180, -90), so its implied
        // closing edge spans 360 degrees of longitude. Only that edge is exempt.
        const bool closing_of_antarctica = is_antarctic_ring(c, p) && i + 1 == ring.size();
        if (!closing_of_antarctica) {
          EXPECT_LE(std::abs(b.lon - a.lon), 180) << c.name << " edge " << i;
        }
      }
    }
  }
  for (const char* code : {"FJ", "RU", "AQ"}) {
    EXPECT_TRUE(on_east_edge.contains(code)) << code;
    EXPECT_TRUE(on_west_edge.contains(code)) << code;
  }
}

TEST(BuiltInMap, AntarcticaSpansTheWholeWidthThroughThePole) {
  const MapPolygon& ring = largest_polygon(country("AQ"));
  ASSERT_EQ(ring.points.size(), 557u);
  EXPECT_EQ(ring.indices.size(), 553u * 3);
  const auto& pts = ring.points;
  // The first two and last two points sit at latitude -90, on the west and east edges
  // respectively.
  for (std::size_t i : {std::size_t{0}, std::size_t{1}}) {
    EXPECT_EQ(pts[i].lon, -180);
    EXPECT_EQ(pts[i].lat, -90);
    EXPECT_EQ(pts[pts.size() - 1 - i].lon, 180);
    EXPECT_EQ(pts[pts.size() - 1 - i].lat, -90);
  }
}

TEST(BuiltInMap, TrianglesCoverEachRing) {
  for (const MapCountry& c : built_in()) {
    for (const MapPolygon& p : c.polygons) {
      const std::size_t n = p.points.size();
      ASSERT_EQ(p.indices.size() % 3, 0u) << c.name;
      for (std::uint32_t index : p.indices) ASSERT_LT(index, n) << c.name;
      if (n < 3) continue;
      // A triangulated simple ring of n points has n - 2 triangles; Antarctica's largest ring is
      // held to 553 instead.
      const std::size_t expected = is_antarctic_ring(c, p) ? 553 : n - 2;
      EXPECT_EQ(p.indices.size() / 3, expected) << c.name << ", ring of " << n;
      const double ring_area = std::abs(twice_signed_area(p.points)) / 2;
      // The tolerance scales with the area but never drops below 1e-6, so small rings are not held
      // to a bound that rounding would break.
      EXPECT_NEAR(triangles_area(p), ring_area, 1e-6 * std::max(1.0, ring_area)) << c.name;
    }
  }
}

TEST(BuiltInMap, LabelPointIsTheCentroidOfTheLargestPolygon) {
  for (const MapCountry& c : built_in()) {
    const auto& ring = largest_polygon(c).points;
    double twice_area = 0, cx = 0, cy = 0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const MapPoint& p = ring[i];
      const MapPoint& q = ring[(i + 1) % ring.size()];
      // The polygon centroid: each edge adds its cross term weighted by the summed coordinates,
      // and dividing by 3 * twice_area (6A) gives the centroid. The sign cancels, so clockwise
      // rings give the same point.
      const double cross = double(p.lon) * q.lat - double(q.lon) * p.lat;
      twice_area += cross;
      cx += (double(p.lon) + q.lon) * cross;
      cy += (double(p.lat) + q.lat) * cross;
    }
    EXPECT_NEAR(c.label_lon, cx / (3 * twice_area), 1e-4) << c.name;
    EXPECT_NEAR(c.label_lat, cy / (3 * twice_area), 1e-4) << c.name;
  }
  EXPECT_NEAR(country("US").label_lon, -99.06, 0.01);
  EXPECT_NEAR(country("US").label_lat, 39.50, 0.01);
  EXPECT_NEAR(country("FJ").label_lon, 178.00, 0.01);
  EXPECT_NEAR(country("FJ").label_lat, -17.83, 0.01);
}

TEST(BuiltInMap, DisplayNames) {
  EXPECT_EQ(country_display_name(built_in(), "FR"), "France");
  EXPECT_EQ(country_display_name(built_in(), "XK"), "Kosovo");
  // With no exact match, the code itself comes back; lower-case and three-letter codes are not
  // normalised.
  EXPECT_EQ(country_display_name(built_in(), "fr"), "fr");
  EXPECT_EQ(country_display_name(built_in(), "ZZ"), "ZZ");
  EXPECT_EQ(country_display_name(built_in(), "FRA"), "FRA");
}

}  // namespace
}  // namespace hm
