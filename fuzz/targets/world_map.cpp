// The built-in world map format "LKXM": parse_world_map, checked by a round trip. Whatever it
// reads is written back in the format (by a writer of the layout here) and must read back equal,
// bit for bit; every name must be valid UTF-8.
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "../fuzz_check.hpp"
#include "../reference.hpp"
#include "map/world_map.hpp"

namespace {

struct Writer {
  std::vector<std::uint8_t> bytes;
  void raw(std::string_view s) { bytes.insert(bytes.end(), s.begin(), s.end()); }
  void le(std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void f32(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    le(bits, 4);
  }
};

// The LKXM version 2 layout, as parse_world_map reads it.
std::vector<std::uint8_t> write_map(const std::vector<hm::MapCountry>& countries) {
  Writer w;
  w.raw("LKXM");
  w.le(2, 2);
  w.le(static_cast<std::uint32_t>(countries.size()), 4);
  for (const auto& c : countries) {
    w.raw(c.code_text());
    w.le(static_cast<std::uint32_t>(c.name.size()), 2);
    w.raw(c.name);
    w.f32(c.label_lon);
    w.f32(c.label_lat);
    w.le(static_cast<std::uint32_t>(c.polygons.size()), 2);
    for (const auto& p : c.polygons) {
      w.le(static_cast<std::uint32_t>(p.points.size()), 4);
      for (const auto& point : p.points) {
        w.f32(point.lon);
        w.f32(point.lat);
      }
      w.le(static_cast<std::uint32_t>(p.indices.size()), 4);
      for (std::uint32_t i : p.indices) w.le(i, 4);
    }
  }
  return w.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<hm::MapCountry> countries = hm::parse_world_map(std::span(data, size));
  for (const auto& c : countries) {
    hm::fuzz::check(hm::fuzz::valid_utf8(c.name), "a country name is not valid UTF-8");
    // A name that decoding made longer than a u16 length can say has no form in the format.
    if (c.name.size() > 0xFFFF) return 0;
  }
  const std::vector<std::uint8_t> written = write_map(countries);
  // An empty list is also what any failure gives, so only a list with countries says more.
  if (countries.empty()) return 0;
  const std::vector<std::uint8_t> again = write_map(hm::parse_world_map(written));
  hm::fuzz::check(again == written, "the map written back reads as another map");
  return 0;
}
