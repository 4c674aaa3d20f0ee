#include "map/world_map.hpp"

#include <bit>
#include <cstring>
#include <optional>

#include "core/embedded.hpp"
#include "core/utf8.hpp"

HM_EMBEDDED_BLOB(hm_world_map)

namespace hm {

namespace {

constexpr std::string_view kMagic = "LKXM";
constexpr std::uint16_t kVersion = 2;

// Smallest sizes of the records, to refuse a count that cannot fit before reserving for it.
constexpr std::size_t kMinCountryBytes = 2 + 2 + 4 + 4 + 2;
constexpr std::size_t kMinPolygonBytes = 4 + 4;
constexpr std::size_t kPointBytes = 8;
constexpr std::size_t kIndexBytes = 4;

// Little-endian reads that check the end of the data before each one.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }

  // Whether `count` elements of `size` bytes each fit in what remains.
  bool fits(std::uint64_t count, std::size_t size) const { return count <= remaining() / size; }

  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    if (n > remaining()) return std::nullopt;
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  std::optional<std::uint16_t> u16() {
    auto b = take(2);
    if (!b) return std::nullopt;
    return static_cast<std::uint16_t>((*b)[0] | (*b)[1] << 8);
  }

  std::optional<std::uint32_t> u32() {
    auto b = take(4);
    if (!b) return std::nullopt;
    return static_cast<std::uint32_t>((*b)[0]) | static_cast<std::uint32_t>((*b)[1]) << 8 |
           static_cast<std::uint32_t>((*b)[2]) << 16 | static_cast<std::uint32_t>((*b)[3]) << 24;
  }

  std::optional<float> f32() {
    auto bits = u32();
    if (!bits) return std::nullopt;
    return std::bit_cast<float>(*bits);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

std::optional<MapPolygon> read_polygon(Reader& in) {
  MapPolygon polygon;
  auto point_count = in.u32();
  if (!point_count || !in.fits(*point_count, kPointBytes)) return std::nullopt;
  polygon.points.reserve(*point_count);
  for (std::uint32_t i = 0; i < *point_count; ++i) {
    auto lon = in.f32();
    auto lat = in.f32();
    if (!lon || !lat) return std::nullopt;
    polygon.points.push_back({*lon, *lat});
  }
  auto index_count = in.u32();
  if (!index_count || !in.fits(*index_count, kIndexBytes)) return std::nullopt;
  polygon.indices.reserve(*index_count);
  for (std::uint32_t i = 0; i < *index_count; ++i) {
    auto index = in.u32();
    if (!index) return std::nullopt;
    polygon.indices.push_back(*index);
  }
  return polygon;
}

std::optional<MapCountry> read_country(Reader& in) {
  MapCountry country;
  auto code = in.take(2);
  auto name_length = in.u16();
  if (!code || !name_length) return std::nullopt;
  auto name = in.take(*name_length);
  auto label_lon = in.f32();
  auto label_lat = in.f32();
  auto polygon_count = in.u16();
  if (!name || !label_lon || !label_lat || !polygon_count) return std::nullopt;
  std::memcpy(country.code.data(), code->data(), 2);
  country.name = utf8_lossy({reinterpret_cast<const char*>(name->data()), name->size()});
  country.label_lon = *label_lon;
  country.label_lat = *label_lat;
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
  Reader in(bytes);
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
  return std::make_shared<const std::vector<MapCountry>>(parse_world_map(hm_world_map_bytes()));
}

std::string country_display_name(const std::vector<MapCountry>& countries, std::string_view code) {
  if (code.size() == 2) {
    for (const MapCountry& country : countries)
      if (country.code_text() == code) return country.name;
  }
  return std::string(code);
}

}  // namespace hm
