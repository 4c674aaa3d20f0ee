/*
 * Builds LKXM map assets byte by byte and checks what parse_world_map makes of them. Well-formed
 * data yields every field, while truncated data, counts larger than the remaining bytes, or a
 * wrong magic or version yield an empty list rather than partial countries. Bytes after the last
 * country are ignored, invalid UTF-8 in names is replaced, and triangle indices are kept as
 * stored. The Asset writer's methods return *this so a whole record is one chain, and
 * three_countries supplies the base asset that the cut and trailing-bytes tests alter. Two tests
 * cover country_display_name lookups over the parsed list.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "map/world_map.hpp"

namespace hm {
namespace {

// Writes a hand-made "LKXM" asset field by field.
class Asset {
 public:
  // Appends the bytes as they are, with no length prefix; magic strings, two-letter codes and name
  // bytes go through here.
  Asset& raw(std::string_view bytes) {
    data.insert(data.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Little-endian: low byte first, so 2 is written as 02 00.
  Asset& u16(std::uint16_t v) {
    data.push_back(static_cast<std::uint8_t>(v));
    data.push_back(static_cast<std::uint8_t>(v >> 8));
    return *this;
  }
  // Also little-endian, four bytes from the lowest upward.
  Asset& u32(std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) data.push_back(static_cast<std::uint8_t>(v >> shift));
    return *this;
  }
  // Writes the float's bit pattern, so values read back exactly and the tests can compare them
  // with EXPECT_EQ.
  Asset& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }

  // The header is the four magic bytes, a u16 version of 2 and a u32 country count; the count need
  // not match the countries that follow.
  Asset& header(std::uint32_t countries) { return raw("LKXM").u16(2).u32(countries); }
  // Country record: code bytes, a u16 name length, the name, label longitude and latitude as f32,
  // then a u16 polygon count. The code is written raw, so callers pass exactly two bytes to keep
  // the layout.
  Asset& country(std::string_view code, std::string_view name, float lon, float lat,
                 std::uint16_t polygons) {
    return raw(code).u16(static_cast<std::uint16_t>(name.size())).raw(name).f32(lon).f32(lat).u16(polygons);
  }
  // Polygon record: a u32 point count, each point as lon then lat, then a u32 index count and the
  // indices. Empty vectors write just two zero counts.
  Asset& polygon(const std::vector<MapPoint>& points, const std::vector<std::uint32_t>& indices) {
    u32(static_cast<std::uint32_t>(points.size()));
    for (const MapPoint& p : points) f32(p.lon).f32(p.lat);
    u32(static_cast<std::uint32_t>(indices.size()));
    for (std::uint32_t i : indices) u32(i);
    return *this;
  }

  // The bytes in write order, handed straight to the parser.
  std::vector<std::uint8_t> data;
};

// Three countries: a triangle; an empty polygon and a square; no polygons at all.
Asset three_countries() {
  Asset a;
  a.header(3);
  a.country("AA", "Alpha", 0.25f, 0.5f, 1).polygon({{0, 0}, {0, 1}, {1, 0}}, {0, 1, 2});
  // Beta's first polygon has zero points and zero indices, which must parse as an empty polygon
  // rather than stop the read.
  a.country("BB", "Beta", -10.5f, 20.0f, 2)
      .polygon({}, {})
      .polygon({{-11, 19}, {-11, 21}, {-10, 21}, {-10, 19}}, {0, 1, 2, 0, 2, 3});
  // Gamma has a polygon count of 0, so its record ends right after the count; this is the last
  // byte of the asset.
  a.country("CC", "Gamma", 170.0f, -45.0f, 0);
  return a;
}

TEST(ParseWorldMap, ReadsEveryField) {
  const auto countries = parse_world_map(three_countries().data);
  ASSERT_EQ(countries.size(), 3u);

  const MapCountry& alpha = countries[0];
  EXPECT_EQ(alpha.code_text(), "AA");
  EXPECT_EQ(alpha.name, "Alpha");
  EXPECT_EQ(alpha.label_lon, 0.25f);
  EXPECT_EQ(alpha.label_lat, 0.5f);
  ASSERT_EQ(alpha.polygons.size(), 1u);
  ASSERT_EQ(alpha.polygons[0].points.size(), 3u);
  EXPECT_EQ(alpha.polygons[0].points[1].lon, 0.0f);
  EXPECT_EQ(alpha.polygons[0].points[1].lat, 1.0f);
  EXPECT_EQ(alpha.polygons[0].indices, (std::vector<std::uint32_t>{0, 1, 2}));

  const MapCountry& beta = countries[1];
  EXPECT_EQ(beta.code_text(), "BB");
  EXPECT_EQ(beta.label_lon, -10.5f);
  ASSERT_EQ(beta.polygons.size(), 2u);
  EXPECT_TRUE(beta.polygons[0].points.empty());
  EXPECT_TRUE(beta.polygons[0].indices.empty());
  EXPECT_EQ(beta.polygons[1].points[3].lon, -10.0f);
  EXPECT_EQ(beta.polygons[1].points[3].lat, 19.0f);
  EXPECT_EQ(beta.polygons[1].indices.size(), 6u);

  const MapCountry& gamma = countries[2];
  EXPECT_EQ(gamma.code_text(), "CC");
  EXPECT_EQ(gamma.label_lat, -45.0f);
  EXPECT_TRUE(gamma.polygons.empty());
}

TEST(ParseWorldMap, DataCutAtAnyByteGivesEmptyList) {
  const std::vector<std::uint8_t> whole = three_countries().data;
  // Every strict prefix, from zero bytes up to one short of the whole, must give an empty list.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    EXPECT_TRUE(parse_world_map(std::span(whole).first(size)).empty()) << "cut at " << size;
  }
}

TEST(ParseWorldMap, BytesAfterTheLastCountryAreIgnored) {
  Asset a = three_countries();
  // A cut at any byte of the tail would still leave three complete countries; 0xFFFFFFFF is added
  // so that, if read, it would be a huge count.
  a.raw("trailing garbage").u32(0xFFFFFFFF);
  const auto countries = parse_world_map(a.data);
  ASSERT_EQ(countries.size(), 3u);
  EXPECT_EQ(countries[2].name, "Gamma");
}

TEST(ParseWorldMap, CountsBeyondTheRemainingBytesGiveEmptyList) {
  struct Case {
    const char* what;
    Asset asset;
  };
  std::vector<Case> cases;
  {
    // Three points announced, the data of two present, then a well-formed tail that is too short.
    Asset a;
    // Three points need 24 bytes, but only two (16 bytes) and a u32 zero follow. That leaves 4 of
    // the 8 bytes the third point needs.
    a.header(1).country("AA", "Alpha", 0, 0, 1).u32(3).f32(0).f32(0).f32(1).f32(1).u32(0);
    cases.push_back({"point count one more than the bytes hold", a});
  }
  {
    Asset a;
    // At eight bytes per point this count asks for about 32 GiB, against 12 bytes actually
    // present.
    a.header(1).country("AA", "Alpha", 0, 0, 1).u32(0xFFFFFFFF).f32(0).f32(0).u32(0);
    cases.push_back({"point count of 2^32 - 1", a});
  }
  {
    Asset a;
    // 0x40000000 indices at four bytes each is 2^32 bytes, which a 32-bit byte size would wrap to
    // 0. The three u32 after it must not pass as the index data.
    a.header(1).country("AA", "Alpha", 0, 0, 1).u32(0).u32(0x40000000).u32(0).u32(1).u32(2);
    cases.push_back({"index count beyond the data", a});
  }
  {
    Asset a;
    // 65535 polygons are announced but only one empty polygon follows.
    a.header(1).country("AA", "Alpha", 0, 0, 0xFFFF).polygon({}, {});
    cases.push_back({"polygon count beyond the data", a});
  }
  {
    Asset a;
    // The header announces 2^32 − 1 countries and one follows.
    a.header(0xFFFFFFFF).country("AA", "Alpha", 0, 0, 0);
    cases.push_back({"country count beyond the data", a});
  }
  {
    Asset a;
    // Name length 200, but only 5 name bytes, 8 label bytes and 2 count bytes remain.
    a.header(1).raw("AA").u16(200).raw("Alpha").f32(0).f32(0).u16(0);
    cases.push_back({"name length beyond the data", a});
  }
  for (const Case& c : cases) {
    EXPECT_TRUE(parse_world_map(c.asset.data).empty()) << c.what;
  }
}

TEST(ParseWorldMap, WrongMagicOrVersionGivesEmptyList) {
  Asset wrong_magic;
  // "LKXB" is the magic the IP fixture writes for the country table; the map parser must refuse
  // it.
  wrong_magic.raw("LKXB").u16(2).u32(1).country("AA", "Alpha", 0, 0, 0);
  EXPECT_TRUE(parse_world_map(wrong_magic.data).empty());

  Asset wrong_version;
  // Right magic, version 3 instead of 2.
  wrong_version.raw("LKXM").u16(3).u32(1).country("AA", "Alpha", 0, 0, 0);
  EXPECT_TRUE(parse_world_map(wrong_version.data).empty());
}

// \xFF is never valid UTF-8, and \xE2\x82 is a three-byte sequence cut off at the end of the name.
// Each becomes a single U+FFFD, while the valid two-byte \xC3\xB4 is kept.
TEST(ParseWorldMap, InvalidUtf8InANameIsReplaced) {
  Asset a;
  a.header(3);
  a.country("AA", "Bad\xFFName", 0, 0, 0);
  a.country("BB", "Cut\xE2\x82", 0, 0, 0);
  a.country("CC", "C\xC3\xB4te", 0, 0, 0);
  const auto countries = parse_world_map(a.data);
  ASSERT_EQ(countries.size(), 3u);
  EXPECT_EQ(countries[0].name, "Bad\uFFFDName");
  EXPECT_EQ(countries[1].name, "Cut\uFFFD");
  EXPECT_EQ(countries[2].name, "C\u00F4te");
}

TEST(ParseWorldMap, IndicesAreTakenAsStored) {
  Asset a;
  // Index 7 points past the three points, yet it is kept as stored with no range check.
  a.header(1).country("AA", "Alpha", 0, 0, 1).polygon({{0, 0}, {0, 1}, {1, 0}}, {0, 1, 7, 2});
  const auto countries = parse_world_map(a.data);
  ASSERT_EQ(countries.size(), 1u);
  EXPECT_EQ(countries[0].polygons[0].indices, (std::vector<std::uint32_t>{0, 1, 7, 2}));
}

// The match is exact: lowercase "aa", a code of the wrong length and the empty string all come
// back unchanged. An empty country list returns the code too.
TEST(CountryDisplayName, NameOfAnExactTwoByteCodeElseTheCodeItself) {
  const auto countries = parse_world_map(three_countries().data);
  struct Case {
    std::string_view code;
    std::string_view name;
  } cases[] = {
      {"AA", "Alpha"}, {"CC", "Gamma"}, {"aa", "aa"}, {"ZZ", "ZZ"},
      {"AAA", "AAA"},  {"A", "A"},      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(country_display_name(countries, c.code), c.name) << c.code;
  EXPECT_EQ(country_display_name({}, "AA"), "AA");
}

// With duplicate codes, the name of the earlier country is returned.
TEST(CountryDisplayName, FirstCountryWithTheCodeWins) {
  Asset a;
  a.header(2).country("AA", "First", 0, 0, 0).country("AA", "Second", 0, 0, 0);
  EXPECT_EQ(country_display_name(parse_world_map(a.data), "AA"), "First");
}

}  // namespace
}  // namespace hm
