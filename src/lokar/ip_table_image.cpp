/*
 * Stores the indexes of parsed country and ASN tables in one image, and later rebuilds tables from
 * file bytes plus that image without indexing again. ImageWriter reserves a Header at offset 0,
 * appends each array at the next 64-byte boundary and records its offset and count; take() copies
 * the header in last. ImageReader copies the header back, checks magic, struct sizes and block
 * count against a default Header, and hands out typed spans only when they lie inside the image
 * and are aligned. The table readers also check, through TableMarks, that the image was made for a
 * table of the same byte size and record counts.
 */
#include "lokar/ip_table_image.hpp"

#include <array>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "lokar/table_layout.hpp"

namespace hm {

namespace {

constexpr std::string_view kMagic = "HMIX";
// Every array starts on a multiple of this, so spans of the stored structs can be read in place.
constexpr std::size_t kAlign = 64;

// The arrays of an image, in order.
// Each index's blocks are followed by its buckets, leaves and answer table.
enum Array : std::size_t {
  // ImageWriter::put and ImageReader::index rely on this order, reaching the other three arrays of
  // an index as blocks + 1, + 2 and + 3; kArrays counts the entries.
  CountryV4Blocks, CountryV4Buckets, CountryV4Leaves, CountryV4AnswerTable,
  CountryV6Blocks, CountryV6Buckets, CountryV6Leaves, CountryV6AnswerTable,
  AsnV4Blocks, AsnV4Buckets, AsnV4Leaves, AsnV4AnswerTable, AsnV4Answers,
  AsnV6Blocks, AsnV6Buckets, AsnV6Leaves, AsnV6AnswerTable, AsnV6Answers,
  OrgEntries, OrgText, kArrays
};

// What tells the tables the indexes were made for: the size of the country table's bytes and
// its IPv4 and IPv6 record counts, then the same of the ASN table.
using TableMarks = std::array<std::uint64_t, 6>;

template <class Table>
TableMarks::const_iterator marks_of(const TableMarks& marks) {
  // Country marks are elements 0 to 2 and ASN marks 3 to 5, the order write_ip_table_index passes
  // them to ImageWriter.
  return marks.begin() + (std::is_same_v<Table, CountryTable> ? 0 : 3);
}

// All that is needed to find every array, in the image's first bytes, so that start-up reads
// one page of the image and no more.
struct Header {
  // Four chars with no terminator, compared with memcmp over 4 bytes.
  char magic[4] = {kMagic[0], kMagic[1], kMagic[2], kMagic[3]};
  // The sizes of the structs stored, so that an image of other structs fails to read rather
  // than reads wrong.
  std::uint8_t country_bucket_bytes = sizeof(CountryRangesV4::Bucket);
  std::uint8_t asn_bucket_bytes = sizeof(AsnRangesV4::Bucket);
  std::uint16_t org_entry_bytes = sizeof(AsnOrgList::Entry);
  std::uint16_t country_leaf_bytes = sizeof(CountryRangesV4::Leaf);
  std::uint16_t asn_leaf_bytes = sizeof(AsnRangesV4::Leaf);
  std::uint16_t block_entry_bytes = sizeof(IndexLayout::BlockEntry);
  std::uint64_t blocks = IndexLayout::kBlocks;
  TableMarks tables = {};
  struct Place {
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
  };
  // One offset and count per Array value; the count is in items of the array's type, not bytes.
  std::array<Place, kArrays> arrays = {};

  // Compares only magic, struct sizes and block count, not table marks or places. The reader
  // compares against a default Header, which carries this build's sizes.
  bool same_structs(const Header& other) const {
    return std::memcmp(magic, other.magic, 4) == 0 && country_bucket_bytes == other.country_bucket_bytes &&
           asn_bucket_bytes == other.asn_bucket_bytes && org_entry_bytes == other.org_entry_bytes &&
           country_leaf_bytes == other.country_leaf_bytes && asn_leaf_bytes == other.asn_leaf_bytes &&
           block_entry_bytes == other.block_entry_bytes && blocks == other.blocks;
  }
};

// Rounds up to a multiple of 64: 0 stays 0, 1 gives 64, 65 gives 128.
std::size_t aligned(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

class ImageWriter {
 public:
  // The header's space is reserved, zeroed and aligned up front. Its fields fill as arrays are
  // added and are copied in by take().
  explicit ImageWriter(const TableMarks& tables) : bytes_(aligned(sizeof(Header)), '\0') { header_.tables = tables; }

  template <class T>
  void put(Array which, std::span<const T> items) {
    // Zero padding before each array makes every recorded offset a multiple of 64 from the image
    // start.
    bytes_.resize(aligned(bytes_.size()), '\0');
    header_.arrays[which] = {bytes_.size(), items.size()};
    bytes_.append(reinterpret_cast<const char*>(items.data()), items.size_bytes());
  }
  template <class Bucket, class Leaf>
  void put(Array blocks, const RangeIndex<Bucket, Leaf>& index) {
    put(blocks, index.blocks);
    put(static_cast<Array>(blocks + 1), index.buckets);
    put(static_cast<Array>(blocks + 2), index.leaves);
    put(static_cast<Array>(blocks + 3), index.answer_table);
  }
  std::string take() {
    // The header goes in last, once every array's place is known; the writer's bytes are moved
    // out.
    std::memcpy(bytes_.data(), &header_, sizeof header_);
    return std::move(bytes_);
  }

 private:
  Header header_;
  std::string bytes_;
};

class ImageReader {
 public:
  explicit ImageReader(std::span<const std::uint8_t> image) : image_(image) {
    // An image too short for a header leaves valid_ false, so every later array and made_for call
    // fails.
    if (image.size() < sizeof header_) return;
    std::memcpy(&header_, image.data(), sizeof header_);
    valid_ = header_.same_structs(Header{});
  }

  // Whether the image is one of these structs made for a table of `bytes` with these
  // record counts.
  template <class Table>
  bool made_for(std::size_t bytes, std::size_t v4_records, std::size_t v6_records) const {
    auto marks = marks_of<Table>(header_.tables);
    return valid_ && marks[0] == bytes && marks[1] == v4_records && marks[2] == v6_records;
  }

  template <class T>
  std::optional<std::span<const T>> array(Array which) const {
    const Header::Place place = header_.arrays[which];
    // The room left after the offset is divided by the item size instead of multiplying the count,
    // so a huge count cannot overflow the check. An offset past the end, or a count that does not
    // fit, gives nothing.
    if (!valid_ || place.offset > image_.size() || place.count > (image_.size() - place.offset) / sizeof(T))
      return std::nullopt;
    const std::uint8_t* start = image_.data() + place.offset;
    // Offsets are aligned relative to the image start, but the image itself may lie anywhere. A
    // start misaligned for T refuses the array rather than reading it unaligned.
    if (reinterpret_cast<std::uintptr_t>(start) % alignof(T) != 0) return std::nullopt;
    return std::span(reinterpret_cast<const T*>(start), place.count);
  }

  template <class List>
  std::optional<typename List::Index> index(Array blocks) const {
    auto entries = array<IndexLayout::BlockEntry>(blocks);
    auto buckets = array<typename List::Bucket>(static_cast<Array>(blocks + 1));
    auto leaves = array<typename List::Leaf>(static_cast<Array>(blocks + 2));
    auto answer_table = array<std::uint32_t>(static_cast<Array>(blocks + 3));
    // Every block needs an entry, at least one bucket must exist, and the answer table must have
    // the list's fixed size; leaves are not size-checked.
    if (!entries || !buckets || !leaves || !answer_table || entries->size() != IndexLayout::kBlocks ||
        buckets->empty() || answer_table->size() != List::kAnswerTableSize)
      return std::nullopt;
    return typename List::Index{*entries, *buckets, *leaves, *answer_table};
  }

 private:
  std::span<const std::uint8_t> image_;
  Header header_;
  bool valid_ = false;
};

}  // namespace

std::optional<std::string> write_ip_table_index(std::span<const std::uint8_t> country_bytes,
                                                std::span<const std::uint8_t> asn_bytes) {
  const auto country = parse_country_table(country_bytes);
  const auto asn = parse_asn_table(asn_bytes);
  // Both tables are parsed and indexed here; if either fails, no image is made.
  if (!country || !asn) return std::nullopt;
  // These six marks are what made_for compares later: byte size, then IPv4 and IPv6 record counts,
  // for the country table and then the ASN table.
  ImageWriter w({country_bytes.size(), country->ipv4_ranges.size(), country->ipv6_ranges.size(), asn_bytes.size(),
                 asn->ipv4_ranges.size(), asn->ipv6_ranges.size()});
  w.put(CountryV4Blocks, country->ipv4_ranges.index());
  w.put(CountryV6Blocks, country->ipv6_ranges.index());
  w.put(AsnV4Blocks, asn->ipv4_ranges.index());
  // ASN lists also store their per-record answers, in the array after the index's answer table.
  w.put(AsnV4Answers, asn->ipv4_ranges.answers());
  w.put(AsnV6Blocks, asn->ipv6_ranges.index());
  w.put(AsnV6Answers, asn->ipv6_ranges.answers());
  w.put(OrgEntries, asn->orgs.entries());
  w.put(OrgText, std::span(asn->orgs.text()));
  return w.take();
}

namespace {

// Where the parts of a table's bytes lie, when `image` was made for that table.
template <class Table>
std::optional<TableLayout> layout_for_image(std::span<const std::uint8_t> table_bytes, const ImageReader& image) {
  using V4 = decltype(Table::ipv4_ranges);
  using V6 = decltype(Table::ipv6_ranges);
  constexpr bool kCountry = std::is_same_v<Table, CountryTable>;
  // The IPv4 record size less two 32-bit words. parse_country and parse_asn pass
  // sizeof(CountryCode) and sizeof(uint32_t) for the same argument.
  constexpr std::size_t kValueBytes = V4::kRecordBytes - 2 * sizeof(std::uint32_t);
  auto layout = read_table_layout(table_bytes, kCountry ? "LKXB" : "LKXA", kValueBytes);
  // Record counts are section byte sizes divided by the record size; the image must have been made
  // for exactly these counts and this total size.
  if (!layout || !image.made_for<Table>(table_bytes.size(), layout->v4_records.size() / V4::kRecordBytes,
                                        layout->v6_records.size() / V6::kRecordBytes))
    return std::nullopt;
  return layout;
}

}  // namespace

std::optional<CountryTable> country_table_with_index(std::span<const std::uint8_t> table_bytes,
                                                     std::span<const std::uint8_t> image) {
  const ImageReader r(image);
  auto layout = layout_for_image<CountryTable>(table_bytes, r);
  auto v4 = r.index<CountryRangesV4>(CountryV4Blocks);
  auto v6 = r.index<CountryRangesV6>(CountryV6Blocks);
  if (!layout || !v4 || !v6) return std::nullopt;
  // Country lists get no per-record answers and no storage owner. Their spans point into
  // table_bytes and image, which must outlive the table.
  return CountryTable{std::move(layout->date), CountryRangesV4(layout->v4_records, {}, *v4, nullptr),
                      CountryRangesV6(layout->v6_records, {}, *v6, nullptr)};
}

std::optional<AsnTable> asn_table_with_index(std::span<const std::uint8_t> table_bytes,
                                             std::span<const std::uint8_t> image) {
  const ImageReader r(image);
  auto layout = layout_for_image<AsnTable>(table_bytes, r);
  auto v4 = r.index<AsnRangesV4>(AsnV4Blocks);
  auto v6 = r.index<AsnRangesV6>(AsnV6Blocks);
  auto v4_answers = r.array<std::uint32_t>(AsnV4Answers);
  auto v6_answers = r.array<std::uint32_t>(AsnV6Answers);
  auto entries = r.array<AsnOrgList::Entry>(OrgEntries);
  auto text = r.array<char>(OrgText);
  // Each answer array must hold exactly one answer per record of its list, checked against the
  // section's byte size.
  if (!layout || !v4 || !v6 || !v4_answers || !v6_answers || !entries || !text ||
      v4_answers->size() * AsnRangesV4::kRecordBytes != layout->v4_records.size() ||
      v6_answers->size() * AsnRangesV6::kRecordBytes != layout->v6_records.size())
    return std::nullopt;
  // The organisation list's text is a view into the image's OrgText array, not a copy.
  return AsnTable{std::move(layout->date), AsnRangesV4(layout->v4_records, *v4_answers, *v4, nullptr),
                  AsnRangesV6(layout->v6_records, *v6_answers, *v6, nullptr),
                  AsnOrgList(*entries, std::string_view(text->data(), text->size()), nullptr)};
}

}  // namespace hm
