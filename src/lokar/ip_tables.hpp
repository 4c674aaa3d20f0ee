#pragma once
// The country table ("LKXB") and the ASN table ("LKXA"): read once at start, read-only after,
// looked up on every new connection and drop event.
//
// Records stay in their file layout and are read where they lie: a replacement file's in the
// bytes read from it, the built-in tables' in the executable. Beside each range list lies a
// lookup index; the built-in tables' indexes are made when the program is built and linked in
// beside the tables (ip_table_image.hpp), so the built-in tables need no pass over their
// records at start.
//
// The index splits the addresses into 2^16 blocks by their top 16 bits, each with a four-byte
// entry (so that the entries lookups meet stay in cache), and each block where the answer
// changes into 2^k buckets by the next k bits, k growing with the block's range edges (up to
// 16): about a bucket per edge, two in IPv4 lists, which answers most IPv4 addresses without a
// second level. A bucket holds the answer for its addresses when it changes at most once
// inside it, with the address where it does; the others are split again the same way by the
// bits after theirs, where the edges lie closer together than the bits read so far tell
// apart (most assigned IPv6 space lies in a few /32s with thousands of ranges each), or, in
// IPv6 lists, lead to a leaf: one cache line with the few places inside where the answer
// changes and the answers between them, so that a crowded bucket costs one more line rather
// than a level per bit where its ranges differ. Past a few levels the rest is searched among
// the records. Whole blocks with one answer share one bucket per answer; these lie together
// after all others, on a few lines of one page that stay in cache.
//
// Country buckets take four bytes (IndexBucket): a 16-bit split and one-byte answers that pick
// a code from a small table of the list's codes. Either country list has some 1.2 million
// buckets: at four bytes they take 5 MB instead of 10, so that more of them stay in cache, for
// the same levels: a 16-bit split places every IPv4 edge, and nearly all IPv6 edges within the
// bits a bucket split further reads.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/ip_addr.hpp"

namespace hm {

using Uint128 = unsigned __int128;
using CountryCode = std::array<char, 2>;

// What a lookup finds, as one number per range list: a country code's two bytes (first byte
// low), or the position in `AsnTable::orgs` of the organisation of a range's AS number.
inline constexpr std::uint32_t kNoAnswer = 0xFFFF'FFFF;

// A bucket's answer is `below` for the addresses under the split and `above` for the others
// (the same for a bucket without a split). The two largest values of `Answer` mark no answer
// and a bucket split further; such a bucket holds the second mark in `below` and a link
// (IndexLayout::link) in the other bytes. An answer a bucket cannot hold is found by a search.
//
// Country buckets (see the opening comment) hold a place in the list's answer table
// (RangeIndex::answer_table), whose codes go by how many records carry them, so that in a
// list with more codes than the 254 a byte takes beside the marks the rarest are searched;
// their split is the 16 address bits after the bucket's own, and their links take the 24 bits
// beside `below`, with sub-buckets placed in steps of kLinkUnit so that the links reach them
// all. ASN buckets hold an organisation's position and a 32-bit split.
template <class Split, class Answer>
struct IndexBucket {
  static constexpr Answer kNone = std::numeric_limits<Answer>::max();
  static constexpr Answer kSearch = kNone - 1;
  static constexpr int kSplitBits = static_cast<int>(sizeof(Split) * 8);
  static constexpr bool kNarrow = sizeof(Split) < sizeof(std::uint32_t);
  static constexpr int kLinkWidth = kNarrow ? kSplitBits + static_cast<int>(sizeof(Answer) * 8) : 32;
  static constexpr std::size_t kLinkUnit = kNarrow ? 4 : 1;

  Split split;  // the kSplitBits address bits after the bucket's own where `above` starts
  Answer below;
  Answer above;

  static IndexBucket answering(Split split, Answer below, Answer above) { return {split, below, above}; }
  static IndexBucket linking(std::uint32_t link) {
    if constexpr (kNarrow)
      return {static_cast<Split>(link), kSearch, static_cast<Answer>(link >> kSplitBits)};
    else
      return {link, kSearch, kSearch};
  }
  bool splits_further() const { return below == kSearch; }
  std::uint32_t link() const {
    if constexpr (kNarrow)
      return split | static_cast<std::uint32_t>(above) << kSplitBits;
    else
      return split;
  }
  // The answer for an address whose 32 bits after the bucket's own are `bits`; a select
  // rather than a branch: which side of the split an address lies is unpredictable.
  Answer pick(std::uint32_t bits) const { return (bits >> (32 - kSplitBits)) < split ? below : above; }
};

// The answers of a bucket whose addresses have up to kKeys + 1 of them: `answers[i]` from
// `keys[i - 1]` (the 32 address bits after the bucket's own) up to the next key, `answers[0]`
// from the bucket's first address. Unused keys hold the largest value and the answers after
// them repeat the last, so the answer is the one after the keys at or below the address,
// counted without a branch. One cache line, on a cache-line boundary.
template <class Answer>
struct alignas(64) IndexLeaf {
  static constexpr std::size_t kKeys = (64 - sizeof(Answer)) / (sizeof(std::uint32_t) + sizeof(Answer));
  std::uint32_t keys[kKeys];
  Answer answers[kKeys + 1];

  Answer find(std::uint32_t bits) const {
    std::size_t count = 0;
    for (std::size_t i = 0; i < kKeys; ++i) count += keys[i] <= bits;
    return answers[count];
  }
};

// Where the lookup index of a range list leads an address. The addresses fall into 2^16
// blocks by their top bits; each block has an entry (see block_entry) leading to its buckets.
struct IndexLayout {
  static constexpr int kBlockBits = 16;
  static constexpr std::size_t kBlocks = std::size_t{1} << kBlockBits;
  static constexpr int kMaxSplitBits = 16;

  // A block's entry: the position of its first bucket and the k bits after the block's own
  // that pick one of its 2^k buckets. Four bytes, so that the entries of the blocks that
  // lookups meet stay in cache.
  using BlockEntry = std::uint32_t;
  static constexpr int kEntryBits = 5;
  static constexpr std::size_t kMaxFirstBucket = (std::size_t{1} << (32 - kEntryBits)) - 1;
  static BlockEntry block_entry(std::size_t first_bucket, int k) {
    return static_cast<BlockEntry>(first_bucket << kEntryBits | static_cast<std::size_t>(k));
  }
  static std::size_t first_bucket(BlockEntry entry) { return entry >> kEntryBits; }
  static int block_split_bits(BlockEntry entry) { return static_cast<int>(entry & ((1u << kEntryBits) - 1)); }

  // From an address's top 64 bits: its block; its bucket within the block (with k = 0 the
  // last shift leaves nothing); the 32 bits after the bucket's own, which a split is compared
  // with.
  static std::size_t block_of(std::uint64_t top) { return top >> (64 - kBlockBits); }
  static std::size_t bucket_offset(std::uint64_t top, BlockEntry entry) {
    return ((top << kBlockBits) >> 1) >> (63 - block_split_bits(entry));
  }
  static std::uint32_t split_bits(std::uint64_t top, BlockEntry entry) {
    return static_cast<std::uint32_t>((top << bits_read(entry)) >> 32);
  }
  // How many of an address's top bits a block's buckets stand for.
  static int bits_read(BlockEntry entry) { return kBlockBits + block_split_bits(entry); }

  // A link of a bucket split further: the place of its first sub-bucket (in steps of the
  // bucket's kLinkUnit) and the k next address bits that pick one; with k = 0, the record to
  // search from; with k = kLeafLink, its leaf.
  static constexpr int kLinkBits = 5;
  static constexpr int kLeafLink = (1 << kLinkBits) - 1;
  template <class Bucket>
  static constexpr std::size_t kMaxLinked = (std::size_t{1} << (Bucket::kLinkWidth - kLinkBits)) - 1;
  static std::uint32_t link(std::size_t first, int k) {
    return static_cast<std::uint32_t>(first << kLinkBits | static_cast<std::size_t>(k));
  }
  static std::size_t linked(std::uint32_t link) { return link >> kLinkBits; }
  static int link_bits(std::uint32_t link) { return static_cast<int>(link & ((1u << kLinkBits) - 1)); }
};

// The arrays of a lookup index: an entry per block, the buckets, each block's in address
// order, the leaves, and in country lists the answer each value of a bucket's answer byte
// stands for (kNoAnswer for the mark of none).
template <class Bucket, class Leaf>
struct RangeIndex {
  std::span<const IndexLayout::BlockEntry> blocks;
  std::span<const Bucket> buckets;
  std::span<const Leaf> leaves;
  std::span<const std::uint32_t> answer_table;
};

// Sorted, disjoint, inclusive ranges with one value each, read in place from their file
// layout: first address, last address, value, all little-endian. `Addr` is std::uint32_t
// (IPv4) or Uint128 (IPv6), in host order (first octet most significant); `Value` a
// CountryCode or an AS number (std::uint32_t).
template <class Addr, class Value>
class RangeList {
 public:
  static constexpr std::size_t kRecordBytes = 2 * sizeof(Addr) + sizeof(Value);
  static constexpr bool kCoded = std::is_same_v<Value, CountryCode>;
  using Answer = std::conditional_t<kCoded, std::uint8_t, std::uint32_t>;
  using Bucket = IndexBucket<std::conditional_t<kCoded, std::uint16_t, std::uint32_t>, Answer>;
  using Leaf = IndexLeaf<Answer>;
  using Index = RangeIndex<Bucket, Leaf>;

  // `records` holds whole records; `answers` (AS-number lists only) the answer of each. The
  // spans stay valid as long as `storage` (none for data that lives as long as the program).
  RangeList(std::span<const std::uint8_t> records, std::span<const std::uint32_t> answers, Index index,
            std::shared_ptr<const void> storage);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Addr first(std::size_t i) const { return load<Addr>(record(i)); }
  Addr last(std::size_t i) const { return load<Addr>(record(i) + sizeof(Addr)); }
  Value value(std::size_t i) const {
    const std::uint8_t* p = record(i) + 2 * sizeof(Addr);
    if constexpr (std::is_same_v<Value, CountryCode>) {
      return {static_cast<char>(p[0]), static_cast<char>(p[1])};
    } else {
      return load<Value>(p);
    }
  }
  // What a lookup gives for record i: its country code, or its organisation's position.
  std::uint32_t answer(std::size_t i) const {
    if constexpr (std::is_same_v<Value, CountryCode>) {
      const std::uint8_t* p = record(i) + 2 * sizeof(Addr);
      return p[0] | (std::uint32_t{p[1]} << 8);
    } else {
      return answers_[i];
    }
  }

  // The answer for the range holding `addr`, kNoAnswer when none does: only the last range
  // starting at or below the address is a candidate.
  std::uint32_t find(Addr addr) const {
    const std::uint64_t top = top_bits(addr);
    const IndexLayout::BlockEntry block = blocks_[IndexLayout::block_of(top)];
    const Bucket* bucket = buckets_ + IndexLayout::first_bucket(block) + IndexLayout::bucket_offset(top, block);
    if (bucket->splits_further()) [[unlikely]]
      return descend(addr, bucket->link(), IndexLayout::bits_read(block));
    return decode(bucket->pick(IndexLayout::split_bits(top, block)));
  }

  Index index() const {
    return {{blocks_, IndexLayout::kBlocks},
            {buckets_, bucket_count_},
            {leaves_, leaf_count_},
            {answer_table_, answer_table_ ? kAnswerTableSize : 0}};
  }
  std::span<const std::uint32_t> answers() const { return {answers_, answers_ ? size_ : 0}; }
  // The size of a country list's answer table: a place for every value of an answer byte.
  static constexpr std::size_t kAnswerTableSize = kCoded ? std::size_t{1} << (8 * sizeof(Answer)) : 0;
  // Bytes held by the records and the index, for reporting.
  std::size_t memory_bytes() const;

  // The top 64 bits of an address, the ones the blocks and their buckets read.
  static std::uint64_t top_bits(Addr addr) {
    if constexpr (sizeof(Addr) == 4) {
      return std::uint64_t{addr} << 32;
    } else {
      return static_cast<std::uint64_t>(addr >> 64);
    }
  }

  // An address with its bits from the top, as buckets split further read them: IPv4 in the
  // top half of 64 bits, so that 32 bits after any of its own can be read.
  using Wide = std::conditional_t<sizeof(Addr) == 4, std::uint64_t, Uint128>;
  static constexpr int kWideBits = static_cast<int>(sizeof(Wide) * 8);
  // Buckets split further stand for at most this many top bits, so that a split's 32 bits
  // always lie inside the wide address.
  static constexpr int kMaxBitsRead = kWideBits - 32;
  static Wide wide(Addr addr) { return sizeof(Addr) == 4 ? static_cast<Wide>(Wide{addr} << 32) : static_cast<Wide>(addr); }
  // The k bits after an address's top `read` bits (1 <= k, read + k <= kMaxBitsRead), and
  // the 32 bits after its top `read` (read <= kMaxBitsRead).
  static std::size_t next_bits(Wide w, int read, int k) { return static_cast<std::size_t>((w << read) >> (kWideBits - k)); }
  static std::uint32_t split_bits_after(Wide w, int read) { return static_cast<std::uint32_t>((w << read) >> (kWideBits - 32)); }

 private:
  template <class T>
  static T load(const std::uint8_t* p) {
    if constexpr (sizeof(T) == 16) {
      return (static_cast<Uint128>(load<std::uint64_t>(p + 8)) << 64) | load<std::uint64_t>(p);
    } else {
      T v;
      std::memcpy(&v, p, sizeof v);
      if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
      return v;
    }
  }
  const std::uint8_t* record(std::size_t i) const { return records_ + i * kRecordBytes; }
  // What a bucket's or leaf's answer stands for.
  std::uint32_t decode(Answer answer) const {
    if constexpr (kCoded)
      return answer_table_[answer];
    else
      return answer == Bucket::kNone ? kNoAnswer : answer;
  }
  // The answer found from a bucket split further, reached with `link` after the address's
  // top `read` bits.
  std::uint32_t descend(Addr addr, std::uint32_t link, int read) const {
    const Wide w = wide(addr);
    for (;;) {
      const int k = IndexLayout::link_bits(link);
      if (k == IndexLayout::kLeafLink) {
        return decode(leaves_[IndexLayout::linked(link)].find(split_bits_after(w, read)));
      }
      if (k == 0) return search(addr, IndexLayout::linked(link));
      const Bucket* bucket = buckets_ + IndexLayout::linked(link) * Bucket::kLinkUnit + next_bits(w, read, k);
      read += k;
      if (!bucket->splits_further()) return decode(bucket->pick(split_bits_after(w, read)));
      link = bucket->link();
    }
  }
  // The answer when records before `lo` all start below the address.
  std::uint32_t search(Addr addr, std::size_t lo) const;

  const std::uint8_t* records_ = nullptr;
  std::size_t size_ = 0;
  const std::uint32_t* answers_ = nullptr;
  const IndexLayout::BlockEntry* blocks_ = nullptr;
  const Bucket* buckets_ = nullptr;
  std::size_t bucket_count_ = 0;
  const Leaf* leaves_ = nullptr;
  std::size_t leaf_count_ = 0;
  const std::uint32_t* answer_table_ = nullptr;
  std::shared_ptr<const void> storage_;
};

using CountryRangesV4 = RangeList<std::uint32_t, CountryCode>;
using CountryRangesV6 = RangeList<Uint128, CountryCode>;
using AsnRangesV4 = RangeList<std::uint32_t, std::uint32_t>;
using AsnRangesV6 = RangeList<Uint128, std::uint32_t>;

struct CountryTable {
  std::string date;
  CountryRangesV4 ipv4_ranges;
  CountryRangesV6 ipv6_ranges;
  std::size_t memory_bytes() const;
};

struct AsnOrg {
  std::uint32_t asn = 0;
  std::string_view name;
};

// Organisation names by AS number, sorted stably by AS number (file order among equals), the
// names as lossy UTF-8, one after the other in `text`.
class AsnOrgList {
 public:
  struct Entry {
    std::uint32_t asn;
    std::uint32_t name_end;  // where the name ends in the text; it starts where the one before ends
  };

  // The spans stay valid as long as `storage` (none for data that lives as long as the program).
  AsnOrgList(std::span<const Entry> entries, std::string_view text, std::shared_ptr<const void> storage)
      : entries_(entries), text_(text), storage_(std::move(storage)) {}

  std::size_t size() const { return entries_.size(); }
  AsnOrg operator[](std::size_t i) const {
    const std::uint32_t begin = i == 0 ? 0 : entries_[i - 1].name_end;
    return {entries_[i].asn, std::string_view(text_.data() + begin, entries_[i].name_end - begin)};
  }
  // The name of the last record carrying `asn` (binary search).
  std::optional<std::string_view> find(std::uint32_t asn) const;
  std::span<const Entry> entries() const { return entries_; }
  std::string_view text() const { return text_; }
  std::size_t memory_bytes() const { return entries_.size_bytes() + text_.size(); }

 private:
  std::span<const Entry> entries_;
  std::string_view text_;
  std::shared_ptr<const void> storage_;
};

struct AsnTable {
  std::string date;
  // Answers: positions in `orgs`.
  AsnRangesV4 ipv4_ranges;
  AsnRangesV6 ipv6_ranges;
  AsnOrgList orgs;
  std::size_t memory_bytes() const;
};

struct IpTables {
  std::optional<CountryTable> country;
  std::optional<AsnTable> asn;
};

// Both give nothing on any failure: wrong magic or version, or bytes ending before a field.
// The tables keep a copy of the bytes, or with a string the string itself.
std::optional<CountryTable> parse_country_table(std::span<const std::uint8_t> bytes);
std::optional<CountryTable> parse_country_table(std::string bytes);
std::optional<AsnTable> parse_asn_table(std::span<const std::uint8_t> bytes);
std::optional<AsnTable> parse_asn_table(std::string bytes);

// A u16 length and that many bytes as text, invalid UTF-8 replaced by U+FFFD; `pos` advances.
// Nothing (and `pos` unchanged) when the bytes run out.
std::optional<std::string> read_u16_string(std::span<const std::uint8_t> bytes, std::size_t& pos);

namespace detail {

// The addresses as the range lists order them.
inline std::uint32_t v4_number(const IpAddr& addr) {
  std::uint32_t v;
  std::memcpy(&v, addr.bytes.data(), 4);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}
inline Uint128 v6_number(const IpAddr& addr) {
  std::uint64_t high, low;
  std::memcpy(&high, addr.bytes.data(), 8);
  std::memcpy(&low, addr.bytes.data() + 8, 8);
  if constexpr (std::endian::native == std::endian::little) {
    high = std::byteswap(high);
    low = std::byteswap(low);
  }
  return (static_cast<Uint128>(high) << 64) | low;
}

// The answer of the list of the address's family.
template <class V4List, class V6List>
std::uint32_t find_answer(const V4List& v4, const V6List& v6, const IpAddr& addr) {
  return addr.is_v4() ? v4.find(v4_number(addr)) : v6.find(v6_number(addr));
}

}  // namespace detail

inline std::optional<CountryCode> lookup_country(const IpTables& tables, const IpAddr& addr) {
  if (!tables.country) return std::nullopt;
  const std::uint32_t answer = detail::find_answer(tables.country->ipv4_ranges, tables.country->ipv6_ranges, addr);
  if (answer == kNoAnswer) return std::nullopt;
  return CountryCode{static_cast<char>(answer), static_cast<char>(answer >> 8)};
}

struct AsnMatch {
  std::uint32_t asn = 0;
  std::string_view org;  // borrowed from the table
};
// Nothing when the address is in no range or its AS number has no organisation record.
inline std::optional<AsnMatch> lookup_asn(const IpTables& tables, const IpAddr& addr) {
  if (!tables.asn) return std::nullopt;
  const AsnTable& t = *tables.asn;
  const std::uint32_t answer = detail::find_answer(t.ipv4_ranges, t.ipv6_ranges, addr);
  if (answer == kNoAnswer) return std::nullopt;
  const AsnOrg org = t.orgs[answer];
  return AsnMatch{org.asn, org.name};
}

// The tables linked into the program, ready without a pass over their records; nothing when
// the linked data does not read.
std::optional<CountryTable> builtin_country_table();
std::optional<AsnTable> builtin_asn_table();
// Their file bytes.
std::span<const std::uint8_t> builtin_country_bytes();
std::span<const std::uint8_t> builtin_asn_bytes();

// Each table from "lokar/dbip-country.bin" or "lokar/dbip-asn.bin" under `data_dir` when that
// file reads and parses, else the built-in copy; nothing is reported either way.
IpTables load_ip_tables(const std::filesystem::path& data_dir);

}  // namespace hm
