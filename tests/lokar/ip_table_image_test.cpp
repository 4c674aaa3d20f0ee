#include "lokar/ip_table_image.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "drawn_tables.hpp"
#include "reference_lookup.hpp"

namespace hm {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The image, copied to where its arrays keep their alignment, as the build links it in.
class AlignedImage {
 public:
  explicit AlignedImage(const std::string& image)
      : storage_((image.size() + 63) / 64 + 1), bytes_(reinterpret_cast<std::uint8_t*>(storage_.data()), image.size()) {
    std::copy(image.begin(), image.end(), bytes_.begin());
  }
  std::span<const std::uint8_t> span() const { return bytes_; }

 private:
  struct alignas(64) Line {
    std::uint8_t bytes[64];
  };
  std::vector<Line> storage_;
  std::span<std::uint8_t> bytes_;
};

// Tables read with the indexes of the image give what the tables parsed from their bytes give.
TEST(IpTableImage, TablesWithTheIndexOfTheImageAnswerAsParsed) {
  const test::DrawnTables drawn(20);
  const auto image_bytes = write_ip_table_index(drawn.country.span(), drawn.asn.span());
  ASSERT_TRUE(image_bytes);
  const AlignedImage image(*image_bytes);

  const IpTables t{country_table_with_index(drawn.country.span(), image.span()),
                   asn_table_with_index(drawn.asn.span(), image.span())};
  ASSERT_TRUE(t.country && t.asn);
  test::expect_reference_answers(t, drawn.v4, drawn.v6);
  EXPECT_EQ(t.asn->orgs.size(), parse_asn_table(drawn.asn.span())->orgs.size());
}

TEST(IpTableImage, AnImageOfOtherTablesOrCutShortIsNotRead) {
  const test::DrawnTables drawn(20);
  const std::string image = write_ip_table_index(drawn.country.span(), drawn.asn.span()).value();
  const AlignedImage whole(image);

  // One more byte after the last record or organisation: other tables.
  test::TableBytes longer_country = drawn.country, longer_asn = drawn.asn;
  longer_country.raw("x");
  longer_asn.raw("x");
  EXPECT_FALSE(country_table_with_index(longer_country.span(), whole.span()));
  EXPECT_FALSE(asn_table_with_index(longer_asn.span(), whole.span()));
  // An ASN table where the country table belongs, and the other way round.
  EXPECT_FALSE(country_table_with_index(drawn.asn.span(), whole.span()));
  EXPECT_FALSE(asn_table_with_index(drawn.country.span(), whole.span()));

  const AlignedImage cut(image.substr(0, image.size() - 1));
  EXPECT_FALSE(asn_table_with_index(drawn.asn.span(), cut.span()));
  const AlignedImage header_only(image.substr(0, 64));
  EXPECT_FALSE(country_table_with_index(drawn.country.span(), header_only.span()));
  EXPECT_FALSE(country_table_with_index(drawn.country.span(), bytes_of("HMIX")));

  EXPECT_FALSE(write_ip_table_index(drawn.asn.span(), drawn.asn.span()));
}

}  // namespace
}  // namespace hm
