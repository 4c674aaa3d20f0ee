/*
 * Parses the embedded map asset into countries. One ByteReader advances front to back through the
 * data. parse_world_map checks the magic and version and reads a country count. read_country then
 * reads each country's code, name, label point and polygons, and read_polygon reads each polygon's
 * points and triangle indices. Any failed read or impossible count discards the whole map, so the
 * result is either every country or an empty list.
 */
#include "map/world_map.hpp"

#include <bit>
#include <cstring>
#include <optional>

#include "core/byte_reader.hpp"
#include "core/embedded.hpp"
#include "core/utf8.hpp"

HM_EMBEDDED_BLOB(hm_world_map)

namespace hm {

namespace {

constexpr std::string_view kMagic = "LKXM";
constexpr std::uint16_t kVersion = 2;

// Smallest sizes of the records, to refuse a count that cannot fit before reserving for it.
constexpr std::size_t kMinCountryBytes = 2 + 2 + 4 + 4 + 2;
// The smallest polygon is just its two 32-bit counts, with no points and no indices.
constexpr std::size_t kMinPolygonBytes = 4 + 4;
// Two 32-bit floats, longitude then latitude, in read order.
constexpr std::size_t kPointBytes = 8;
constexpr std::size_t kIndexBytes = 4;

std::optional<MapPolygon> read_polygon(ByteReader& in) {
  MapPolygon polygon;
  auto point_count = in.u32();
  // The count is checked against the bytes left before reserving, so a corrupt count cannot
  // request a huge allocation.
  if (!point_count || !in.fits(*point_count, kPointBytes)) return std::nullopt;
  polygon.points.reserve(*point_count);
  for (std::uint32_t i = 0; i < *point_count; ++i) {
    auto lon = in.f32();
    auto lat = in.f32();
    if (!lon || !lat) return std::nullopt;
    polygon.points.push_back({*lon, *lat});
  }
  auto index_count = in.u32();
  // Indices are not checked against the point count here; refresh_projection marks polygons with
  // stray indices as not fillable.
  if (!index_count || !in.fits(*index_count, kIndexBytes)) return std::nullopt;
  polygon.indices.reserve(*index_count);
  for (std::uint32_t i = 0; i < *index_count; ++i) {
    auto index = in.u32();
    if (!index) return std::nullopt;
    polygon.indices.push_back(*index);
  }
  return polygon;
}

std::optional<MapCountry> read_country(ByteReader& in) {
  MapCountry country;
  auto code = in.take(2);
  auto name_length = in.u16();
  // The name length must be known before the name can be taken, so these two are checked first.
  if (!code || !name_length) return std::nullopt;
  auto name = in.take(*name_length);
  auto label_lon = in.f32();
  auto label_lat = in.f32();
  auto polygon_count = in.u16();
  if (!name || !label_lon || !label_lat || !polygon_count) return std::nullopt;
  // The two code bytes are copied raw, with no case or letter check.
  std::memcpy(country.code.data(), code->data(), 2);
  // Invalid UTF-8 in a name is repaired rather than failing the parse.
  country.name = utf8_lossy(as_chars(*name));
  country.label_lon = *label_lon;
  country.label_lat = *label_lat;
  // The polygon count is 16-bit, so a country holds at most 65535 polygons.
  if (!in.fits(*polygon_count, kMinPolygonBytes)) return std::nullopt;
  country.polygons.reserve(*polygon_count);
  for (std::uint16_t i = 0; i < *polygon_count; ++i) {
    auto polygon = read_polygon(in);
    if (!polygon) return std::nullopt;
    country.polygons.push_back(std::move(*polygon));
  }
  return country;
}

}  // namespace

std::vector<MapCountry> parse_world_map(std::span<const std::uint8_t> bytes) {
  ByteReader in(bytes);
  auto magic = in.take(kMagic.size());
  if (!magic || std::memcmp(magic->data(), kMagic.data(), kMagic.size()) != 0) return {};
  auto version = in.u16();
  if (!version || *version != kVersion) return {};
  auto country_count = in.u32();
  if (!country_count || !in.fits(*country_count, kMinCountryBytes)) return {};
  std::vector<MapCountry> countries;
  countries.reserve(*country_count);
  for (std::uint32_t i = 0; i < *country_count; ++i) {
    auto country = read_country(in);
    if (!country) return {};
    countries.push_back(std::move(*country));
  }
  return countries;
}

MapCountries load_world_map() {
  // A failed parse still yields a non-null pointer, to an empty list.
  return std::make_shared<const std::vector<MapCountry>>(parse_world_map(hm_world_map_bytes()));
}

std::string country_display_name(const std::vector<MapCountry>& countries, std::string_view code) {
  // Codes of any other length skip the search and come back unchanged.
  if (code.size() == 2) {
    for (const MapCountry& country : countries)
      if (country.code_text() == code) return country.name;
  }
  return std::string(code);
}

}  // namespace hm
