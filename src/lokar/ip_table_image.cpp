#include "lokar/ip_table_image.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include "lokar/table_layout.hpp"

namespace hm {

namespace {

constexpr std::string_view kMagic = "HMIX";
constexpr std::size_t kAlign = 64;

// The record counts of the tables the indexes were made for: country IPv4 and IPv6, ASN IPv4
// and IPv6.
using RecordCounts = std::array<std::uint64_t, 4>;

struct Header {
  char magic[4] = {kMagic[0], kMagic[1], kMagic[2], kMagic[3]};
  // The sizes of the structs stored, so that an image of other structs fails to read rather
  // than reads wrong.
  std::uint8_t country_bucket_bytes = sizeof(CountryRangesV4::Bucket);
  std::uint8_t asn_bucket_bytes = sizeof(AsnRangesV4::Bucket);
  std::uint16_t org_entry_bytes = sizeof(AsnOrgList::Entry);
  std::uint64_t blocks = IndexLayout::kBlocks;
  RecordCounts records = {};
};

class ImageWriter {
 public:
  explicit ImageWriter(const Header& header) { append(&header, sizeof header); }

  template <class T>
  void array(std::span<const T> items) {
    const std::uint64_t count = items.size();
    append(&count, sizeof count);
    bytes_.resize((bytes_.size() + kAlign - 1) / kAlign * kAlign);
    append(items.data(), items.size_bytes());
  }
  template <class Bucket>
  void index(const RangeIndex<Bucket>& index) {
    array(index.blocks);
    array(index.buckets);
  }
  std::string take() { return std::move(bytes_); }

 private:
  void append(const void* p, std::size_t n) { bytes_.append(static_cast<const char*>(p), n); }
  std::string bytes_;
};

class ImageReader {
 public:
  explicit ImageReader(std::span<const std::uint8_t> image) : image_(image) {}

  // The record counts, when the header is one of an image of these structs.
  std::optional<RecordCounts> header() {
    Header found;
    if (image_.size() < sizeof found) return std::nullopt;
    std::memcpy(&found, image_.data(), sizeof found);
    pos_ = sizeof found;
    const Header expected;
    if (std::memcmp(found.magic, expected.magic, 4) != 0 ||
        found.country_bucket_bytes != expected.country_bucket_bytes ||
        found.asn_bucket_bytes != expected.asn_bucket_bytes || found.org_entry_bytes != expected.org_entry_bytes ||
        found.blocks != expected.blocks)
      return std::nullopt;
    return found.records;
  }

  template <class T>
  std::optional<std::span<const T>> array() {
    std::uint64_t count = 0;
    if (image_.size() - pos_ < sizeof count) return std::nullopt;
    std::memcpy(&count, image_.data() + pos_, sizeof count);
    pos_ = (pos_ + sizeof count + kAlign - 1) / kAlign * kAlign;
    if (pos_ > image_.size() || count > (image_.size() - pos_) / sizeof(T)) return std::nullopt;
    const std::uint8_t* start = image_.data() + pos_;
    if (reinterpret_cast<std::uintptr_t>(start) % alignof(T) != 0) return std::nullopt;
    pos_ += count * sizeof(T);
    return std::span(reinterpret_cast<const T*>(start), count);
  }

  template <class Bucket>
  std::optional<RangeIndex<Bucket>> index() {
    auto blocks = array<std::uint64_t>();
    auto buckets = blocks ? array<Bucket>() : std::nullopt;
    if (!buckets || blocks->size() != IndexLayout::kBlocks || buckets->empty()) return std::nullopt;
    return RangeIndex<Bucket>{*blocks, *buckets};
  }

 private:
  std::span<const std::uint8_t> image_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string write_ip_table_index(const CountryTable& country, const AsnTable& asn) {
  Header header;
  header.records = {country.ipv4_ranges.size(), country.ipv6_ranges.size(), asn.ipv4_ranges.size(),
                    asn.ipv6_ranges.size()};
  ImageWriter w(header);
  w.index(country.ipv4_ranges.index());
  w.index(country.ipv6_ranges.index());
  w.index(asn.ipv4_ranges.index());
  w.array(asn.ipv4_ranges.answers());
  w.index(asn.ipv6_ranges.index());
  w.array(asn.ipv6_ranges.answers());
  w.array(asn.orgs.entries());
  w.array(std::span(asn.orgs.text()));
  return w.take();
}

// Both read the image from its start: the ASN table's arrays follow the country table's.

std::optional<CountryTable> country_table_with_index(std::span<const std::uint8_t> table_bytes,
                                                     std::span<const std::uint8_t> image) {
  auto layout = read_table_layout(table_bytes, "LKXB", sizeof(CountryCode));
  if (!layout) return std::nullopt;
  const std::size_t n4 = layout->v4_records.size() / CountryRangesV4::kRecordBytes;
  const std::size_t n6 = layout->v6_records.size() / CountryRangesV6::kRecordBytes;
  ImageReader r(image);
  auto counts = r.header();
  if (!counts || (*counts)[0] != n4 || (*counts)[1] != n6) return std::nullopt;
  auto v4 = r.index<CountryRangesV4::Bucket>();
  auto v6 = v4 ? r.index<CountryRangesV6::Bucket>() : std::nullopt;
  if (!v6) return std::nullopt;
  CountryTable table;
  table.date = std::move(layout->date);
  table.ipv4_ranges = CountryRangesV4(layout->v4_records, {}, *v4, nullptr);
  table.ipv6_ranges = CountryRangesV6(layout->v6_records, {}, *v6, nullptr);
  return table;
}

std::optional<AsnTable> asn_table_with_index(std::span<const std::uint8_t> table_bytes,
                                             std::span<const std::uint8_t> image) {
  auto layout = read_table_layout(table_bytes, "LKXA", sizeof(std::uint32_t));
  if (!layout) return std::nullopt;
  const std::size_t n4 = layout->v4_records.size() / AsnRangesV4::kRecordBytes;
  const std::size_t n6 = layout->v6_records.size() / AsnRangesV6::kRecordBytes;
  ImageReader r(image);
  auto counts = r.header();
  if (!counts || (*counts)[2] != n4 || (*counts)[3] != n6 || !r.index<CountryRangesV4::Bucket>() ||
      !r.index<CountryRangesV6::Bucket>())
    return std::nullopt;
  auto v4 = r.index<AsnRangesV4::Bucket>();
  auto v4_answers = v4 ? r.array<std::uint32_t>() : std::nullopt;
  auto v6 = v4_answers ? r.index<AsnRangesV6::Bucket>() : std::nullopt;
  auto v6_answers = v6 ? r.array<std::uint32_t>() : std::nullopt;
  auto entries = v6_answers ? r.array<AsnOrgList::Entry>() : std::nullopt;
  auto text = entries ? r.array<char>() : std::nullopt;
  if (!text || v4_answers->size() != n4 || v6_answers->size() != n6) return std::nullopt;
  AsnTable table;
  table.date = std::move(layout->date);
  table.ipv4_ranges = AsnRangesV4(layout->v4_records, *v4_answers, *v4, nullptr);
  table.ipv6_ranges = AsnRangesV6(layout->v6_records, *v6_answers, *v6, nullptr);
  table.orgs = AsnOrgList(*entries, std::string_view(text->data(), text->size()), nullptr);
  return table;
}

}  // namespace hm
