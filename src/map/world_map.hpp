#pragma once
// The built-in world map: countries with their outer rings, pre-cut into triangles, read from
// the "LKXM" asset.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hm {

struct MapPoint {
  float lon = 0;  // degrees, east-positive
  float lat = 0;  // degrees, north-positive
};

struct MapPolygon {
  // One open outer ring: the edge from the last point back to the first closes it.
  std::vector<MapPoint> points;
  // Triangles, three indices per triangle into `points`.
  std::vector<std::uint32_t> indices;
};

struct MapCountry {
  std::array<char, 2> code{};  // ISO 3166-1 alpha-2, upper case, as stored
  std::string name;
  float label_lon = 0;
  float label_lat = 0;
  std::vector<MapPolygon> polygons;

  std::string_view code_text() const { return {code.data(), code.size()}; }
};

// The parsed map, shared read-only for the whole run; empty when the asset did not parse.
using MapCountries = std::shared_ptr<const std::vector<MapCountry>>;

// Reads an "LKXM" asset strictly front to back. Any read past the end (or a count whose elements
// cannot fit in what remains, or a wrong magic or version) gives an empty list. Names are made
// valid UTF-8; indices are taken as stored; bytes after the last country are ignored.
std::vector<MapCountry> parse_world_map(std::span<const std::uint8_t> bytes);

// The map built into the executable, parsed.
MapCountries load_world_map();

// The name of the first country whose code equals `code` byte for byte; `code` itself when it is
// not two bytes long or no country has it.
std::string country_display_name(const std::vector<MapCountry>& countries, std::string_view code);

}  // namespace hm
