#include "lokar/ip_tables.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/byte_reader.hpp"
#include "core/utf8.hpp"
#include "lokar/large_vector.hpp"
#include "lokar/table_layout.hpp"

namespace hm {

// ---- RangeList ----

namespace {

// std::upper_bound without data-dependent branches: on random addresses the branches of a
// classic binary search mispredict about half the time, which costs more than the memory reads.
// `key(i)` is the key of element i.
template <class T, class Key>
std::size_t upper_bound_index(std::size_t begin, std::size_t end, T value, Key key) {
  std::size_t base = begin, len = end - begin;
  while (len > 0) {
    const std::size_t half = len / 2;
    // A product rather than a conditional, which the compiler would turn back into a branch.
    base += (len - half) * static_cast<std::size_t>(key(base + half) <= value);
    len = half;
  }
  return base;
}

template <class Bucket, class Leaf>
struct OwnedIndex {
  LargeVector<IndexLayout::BlockEntry> blocks;
  LargeVector<Bucket> buckets;
  LargeVector<Leaf> leaves;
  LargeVector<std::uint32_t> answer_table;
};

template <class List>
using OwnedIndexOf = OwnedIndex<typename List::Bucket, typename List::Leaf>;

// The answers over the addresses [from, to] as the lookup rule gives them, given the records
// starting among them, [lo, hi), and that record lo - 1 is the last one starting below them:
// up to N pieces with their starts and answers; more are only counted.
template <class List, class Addr, std::size_t N = 2>
struct Pieces {
  std::size_t count = 0;
  Addr starts[N] = {};
  std::uint32_t answers[N] = {};

  Pieces(const List& list, std::size_t lo, std::size_t hi, Addr from, Addr to) {
    std::size_t candidate = lo;  // plus one: 0 is none
    Addr at = from;
    for (std::size_t r = lo; r < hi && count <= N; ++r) {
      const Addr first = list.first(r);
      if (first > at) cover(list, candidate, at, first - 1);
      candidate = r + 1;
      at = std::max(at, first);
    }
    cover(list, candidate, at, to);
  }

 private:
  // The answers over [start, end] from one candidate record.
  void cover(const List& list, std::size_t candidate, Addr start, Addr end) {
    if (candidate == 0 || list.last(candidate - 1) < start) return add(start, kNoAnswer);
    add(start, list.answer(candidate - 1));
    if (list.last(candidate - 1) < end) add(list.last(candidate - 1) + 1, kNoAnswer);
  }
  void add(Addr start, std::uint32_t answer) {
    if (count > 0 && count <= N && answers[count - 1] == answer) return;
    if (count < N) {
      starts[count] = start;
      answers[count] = answer;
    }
    ++count;
  }
};

// Levels of buckets split further, below the blocks' buckets, before the rest is searched;
// and how many more sub-buckets than records in it a bucket split further gets (as a power of
// two), which keeps the levels few where ranges lie close together.
constexpr int kMaxLevels = 4;
constexpr int kExtraSplitBits = 1;

// Makes the index of a range list (whose own index is not read), in one pass over the records
// in order.
template <class Addr, class Value>
class IndexMaker {
 public:
  using List = RangeList<Addr, Value>;
  using Bucket = typename List::Bucket;
  using Leaf = typename List::Leaf;
  using Wide = typename List::Wide;

  explicit IndexMaker(const List& list) : list_(list) {}

  OwnedIndexOf<List> make() {
    constexpr int kBlockShift = kAddrBits - IndexLayout::kBlockBits;
    const std::size_t n = list_.size();
    if constexpr (List::kCoded) make_answer_table();
    auto block_of = [](Addr a) { return IndexLayout::block_of(List::top_bits(a)); };

    // Per block, the records starting in it and the places where an answer may change: range
    // starts and the ends of ranges followed by a gap.
    std::vector<std::uint32_t> starts(IndexLayout::kBlocks, 0), edges(IndexLayout::kBlocks, 0);
    for (std::size_t i = 0; i < n; ++i) {
      ++starts[block_of(list_.first(i))];
      ++edges[block_of(list_.first(i))];
      const Addr after = list_.last(i) + 1;
      if (after != 0 && (i + 1 == n || list_.first(i + 1) > after)) ++edges[block_of(after)];
    }

    index_.blocks.assign(IndexLayout::kBlocks, IndexLayout::block_entry(0, 0));
    // At most a bucket per block with one answer, and the buckets of the others before any
    // are split further.
    std::size_t most_buckets = 2 + IndexLayout::kBlocks;
    for (std::uint32_t e : edges)
      if (e > 0) most_buckets += std::size_t{1} << block_split_bits(e);
    index_.buckets.reserve(most_buckets);
    // Bucket 0 answers nothing, bucket 1 searches from the first record.
    index_.buckets.push_back(Bucket::answering(0, Bucket::kNone, Bucket::kNone));
    index_.buckets.push_back(Bucket::linking(IndexLayout::link(0, 0)));
    // Blocks with one answer, which share a bucket per answer.
    std::vector<std::pair<std::size_t, typename List::Answer>> whole_blocks;
    std::size_t block_lo = 0;
    for (std::size_t b = 0; b < IndexLayout::kBlocks; ++b) {
      const std::size_t block_hi = block_lo + starts[b];
      if (index_.buckets.size() > IndexLayout::kMaxFirstBucket) {
        // Further than an entry reaches, which only tables far larger than any real one need.
        index_.blocks[b] = IndexLayout::block_entry(kSearchAll, 0);
        block_lo = block_hi;
        continue;
      }
      const Addr block_first = static_cast<Addr>(b) << kBlockShift;
      const Addr block_last = block_first + ((static_cast<Addr>(1) << kBlockShift) - 1);
      const Pieces<List, Addr> whole(list_, block_lo, block_hi, block_first, block_last);
      if (whole.count == 1 && narrow(whole.answers[0])) {
        whole_blocks.push_back({b, *narrow(whole.answers[0])});
        block_lo = block_hi;
        continue;
      }
      const int k = whole.count <= 2 ? 0 : block_split_bits(edges[b]);
      index_.blocks[b] = IndexLayout::block_entry(index_.buckets.size(), k);
      add_buckets(block_first, IndexLayout::kBlockBits, k, block_lo, block_hi, 0);
      block_lo = block_hi;
    }
    // The shared buckets lie together at the end, on a few lines and one page, which lookups
    // in the many blocks with one answer keep in cache.
    std::unordered_map<typename List::Answer, std::size_t> shared;
    for (const auto& [b, answer] : whole_blocks) {
      auto [it, added] = shared.try_emplace(answer, index_.buckets.size());
      if (added) index_.buckets.push_back(Bucket::answering(0, answer, answer));
      index_.blocks[b] = IndexLayout::block_entry(it->second <= IndexLayout::kMaxFirstBucket ? it->second : kSearchAll, 0);
    }
    return std::move(index_);
  }

 private:
  static constexpr int kAddrBits = static_cast<int>(sizeof(Addr) * 8);
  static constexpr bool kLeaves = sizeof(Addr) > 4;
  static constexpr std::size_t kSearchAll = 1;

  // The bits that pick a bucket in a block with `edges` places where the answer changes: about
  // as many buckets as edges (where edges crowd, leaves and buckets split further take them). In
  // IPv4 lists twice as many: the first bucket then answers about 89 % of lookups over assigned
  // ranges rather than 73 %, where IPv6 edges crowd too closely for one more bit to matter.
  static int block_split_bits(std::uint32_t edges) {
    const int more = sizeof(Addr) == 4 ? 1 : 0;
    return std::min<int>(IndexLayout::kMaxSplitBits, static_cast<int>(std::bit_width(edges)) + more);
  }

  // A country list's table of answers: the codes of most records first, so that when a list
  // holds more codes than an answer byte takes, the rarest are the ones searched.
  void make_answer_table() {
    std::vector<std::uint32_t> records_of(std::size_t{1} << 16, 0);
    for (std::size_t i = 0; i < list_.size(); ++i) ++records_of[list_.answer(i)];
    std::vector<std::uint32_t> codes;
    for (std::uint32_t code = 0; code < records_of.size(); ++code)
      if (records_of[code] > 0) codes.push_back(code);
    std::stable_sort(codes.begin(), codes.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return records_of[a] > records_of[b]; });
    codes.resize(std::min<std::size_t>(codes.size(), Bucket::kSearch));
    index_.answer_table.assign(List::kAnswerTableSize, kNoAnswer);
    code_answers_.assign(records_of.size(), Bucket::kNone);
    for (std::size_t i = 0; i < codes.size(); ++i) {
      index_.answer_table[i] = codes[i];
      code_answers_[codes[i]] = static_cast<typename List::Answer>(i);
    }
  }

  // An answer as a bucket holds it, when it can.
  std::optional<typename List::Answer> narrow(std::uint32_t answer) const {
    if (answer == kNoAnswer) return Bucket::kNone;
    if constexpr (List::kCoded) {
      const auto held = code_answers_[answer];
      if (held == Bucket::kNone) return std::nullopt;
      return held;
    } else {
      if (answer >= Bucket::kSearch) return std::nullopt;
      return static_cast<typename List::Answer>(answer);
    }
  }

  // The bucket of addresses with these pieces that stands for `read` top bits, when one
  // bucket can answer them all.
  std::optional<Bucket> leaf(const Pieces<List, Addr>& pieces, int read, int k) const {
    const auto below = narrow(pieces.answers[0]), above = narrow(pieces.answers[1]);
    if (pieces.count == 1 && below) return Bucket::answering(0, *below, *below);
    if (pieces.count != 2 || !below || !above) return std::nullopt;
    // A split is kept only where the bits the lookup compares place it exactly: the address
    // bits after them must be zero.
    const Addr start = pieces.starts[1];
    if (!exact(start, read + k, Bucket::kSplitBits)) return std::nullopt;
    const std::uint32_t split = List::split_bits_after(List::wide(start), read + k) >> (32 - Bucket::kSplitBits);
    return Bucket::answering(static_cast<decltype(Bucket::split)>(split), *below, *above);
  }

  // Whether the `bits` address bits after the top `read` place `start` exactly: the bits
  // after them are zero.
  static bool exact(Addr start, int read, int bits = 32) {
    const int compared = read + bits;
    return compared >= kAddrBits || static_cast<Addr>(start << compared) == 0;
  }

  // The leaf of the addresses from `first` that share its top `read` bits, whose records are
  // [lo, hi), when one leaf can answer them all.
  std::optional<Leaf> make_leaf(const List& list, Addr first, int read, std::size_t lo, std::size_t hi) const {
    const Addr span_less_one = read < kAddrBits ? static_cast<Addr>(~Addr{0}) >> read : Addr{0};
    const Pieces<List, Addr, Leaf::kKeys + 1> pieces(list, lo, hi, first, first + span_less_one);
    if (pieces.count > Leaf::kKeys + 1) return std::nullopt;
    Leaf made;
    // Bytes the fields leave unused are zero too, so that an index is the same on every build.
    std::memset(&made, 0, sizeof made);
    for (std::size_t i = 0; i <= Leaf::kKeys; ++i) {
      const std::size_t from = std::min(i, pieces.count - 1);
      const auto answer = narrow(pieces.answers[from]);
      if (!answer) return std::nullopt;
      made.answers[i] = *answer;
      if (i == Leaf::kKeys) break;
      if (i + 1 < pieces.count) {
        if (!exact(pieces.starts[i + 1], read)) return std::nullopt;
        made.keys[i] = List::split_bits_after(List::wide(pieces.starts[i + 1]), read);
      } else {
        made.keys[i] = std::numeric_limits<std::uint32_t>::max();
      }
    }
    return made;
  }

  // The 2^k buckets of the addresses from `first` on that share its top `read` bits, split by
  // the next k bits; the records [lo, hi) start among them. `level` counts the levels above
  // that were split further.
  void add_buckets(Addr first, int read, int k, std::size_t lo, std::size_t hi, int level) {
    const std::size_t at = index_.buckets.size();
    index_.buckets.resize(at + (std::size_t{1} << k));
    const Addr span_less_one = read + k < kAddrBits ? static_cast<Addr>(~Addr{0}) >> (read + k) : Addr{0};
    for (std::size_t j = 0; j < (std::size_t{1} << k); ++j) {
      const Addr start = static_cast<Addr>(first + static_cast<Addr>(j) * (span_less_one + 1));
      const Addr last = start + span_less_one;
      std::size_t end = lo;
      while (end < hi && list_.first(end) <= last) ++end;
      const Pieces<List, Addr> pieces(list_, lo, end, start, last);
      const auto bucket = leaf(pieces, read, k);
      // An answer a bucket cannot hold is found by a search however finely it is split.
      const bool held = narrow(pieces.answers[0]) && (pieces.count < 2 || narrow(pieces.answers[1]));
      // Split further first: that adds buckets, which may move the ones already made.
      const Bucket made = bucket ? *bucket : split_further(start, read + k, lo, end, held ? level : kMaxLevels);
      index_.buckets[at + j] = made;
      lo = end;
    }
  }

  // The bucket of addresses (from `first`, sharing its top `read` bits) that one bucket cannot
  // answer: a link to a leaf when one holds them (IPv6), else to buckets on the next bits, or
  // past the last level a search from record lo.
  Bucket split_further(Addr first, int read, std::size_t lo, std::size_t hi, int level) {
    // IPv4 buckets split further mostly end in one level of buckets, which costs fewer
    // instructions than a leaf; IPv6 ranges crowd so closely that they take several.
    constexpr std::size_t kMaxLinked = IndexLayout::kMaxLinked<Bucket>;
    if (kLeaves && index_.leaves.size() <= kMaxLinked) {
      if (const auto leaf = make_leaf(list_, first, read, lo, hi)) {
        index_.leaves.push_back(*leaf);
        return Bucket::linking(IndexLayout::link(index_.leaves.size() - 1, IndexLayout::kLeafLink));
      }
    }
    const int k = std::min({IndexLayout::kMaxSplitBits, List::kMaxBitsRead - read,
                            static_cast<int>(std::bit_width(hi - lo)) + kExtraSplitBits});
    const std::size_t linked = (index_.buckets.size() + Bucket::kLinkUnit - 1) / Bucket::kLinkUnit;
    if (level < kMaxLevels && k > 0 && linked <= kMaxLinked) {
      // Sub-buckets start where a link can place them; the buckets between are never read.
      index_.buckets.resize(linked * Bucket::kLinkUnit, Bucket::answering(0, Bucket::kNone, Bucket::kNone));
      add_buckets(first, read, k, lo, hi, level + 1);
      return Bucket::linking(IndexLayout::link(linked, k));
    }
    return Bucket::linking(IndexLayout::link(lo <= kMaxLinked ? lo : 0, 0));
  }

  const List& list_;
  OwnedIndexOf<List> index_;
  // In country lists, the answer byte of each code; kNone for codes a byte does not take.
  std::vector<typename List::Answer> code_answers_;
};

template <class Addr, class Value>
OwnedIndexOf<RangeList<Addr, Value>> build_index(const RangeList<Addr, Value>& list) {
  return IndexMaker<Addr, Value>(list).make();
}

}  // namespace

template <class Addr, class Value>
RangeList<Addr, Value>::RangeList(std::span<const std::uint8_t> records, std::span<const std::uint32_t> answers,
                                  Index index, std::shared_ptr<const void> storage)
    : records_(records.data()),
      size_(records.size() / kRecordBytes),
      answers_(answers.empty() ? nullptr : answers.data()),
      blocks_(index.blocks.data()),
      buckets_(index.buckets.data()),
      bucket_count_(index.buckets.size()),
      leaves_(index.leaves.data()),
      leaf_count_(index.leaves.size()),
      answer_table_(index.answer_table.size() == kAnswerTableSize && kCoded ? index.answer_table.data() : nullptr),
      storage_(std::move(storage)) {}

template <class Addr, class Value>
std::uint32_t RangeList<Addr, Value>::search(Addr addr, std::size_t lo) const {
  // The records from `lo` on that start at or below the address start in its bucket: few.
  // Steps of growing length find one that starts above it, then a binary search the last
  // that does not.
  std::size_t below = lo, above = lo, step = 1;
  while (above < size_ && first(above) <= addr) {
    below = above + 1;
    above += step;
    step *= 2;
  }
  const std::size_t count = upper_bound_index(below, std::min(above, size_), addr, [this](std::size_t i) { return first(i); });
  if (count == 0 || addr > last(count - 1)) return kNoAnswer;
  return answer(count - 1);
}

template <class Addr, class Value>
std::size_t RangeList<Addr, Value>::memory_bytes() const {
  return size_ * kRecordBytes + (answers_ ? size_ * sizeof(std::uint32_t) : 0) +
         IndexLayout::kBlocks * sizeof(IndexLayout::BlockEntry) + bucket_count_ * sizeof(Bucket) +
         leaf_count_ * sizeof(Leaf) + (answer_table_ ? kAnswerTableSize * sizeof(std::uint32_t) : 0);
}

template class RangeList<std::uint32_t, CountryCode>;
template class RangeList<Uint128, CountryCode>;
template class RangeList<std::uint32_t, std::uint32_t>;
template class RangeList<Uint128, std::uint32_t>;

std::size_t CountryTable::memory_bytes() const {
  return sizeof(*this) + date.capacity() + ipv4_ranges.memory_bytes() + ipv6_ranges.memory_bytes();
}

std::size_t AsnTable::memory_bytes() const {
  return sizeof(*this) + date.capacity() + ipv4_ranges.memory_bytes() + ipv6_ranges.memory_bytes() +
         orgs.memory_bytes();
}

// ---- Organisation names ----

std::optional<std::string_view> AsnOrgList::find(std::uint32_t asn) const {
  const auto it = std::upper_bound(entries_.begin(), entries_.end(), asn,
                                   [](std::uint32_t a, const Entry& e) { return a < e.asn; });
  if (it == entries_.begin() || (it - 1)->asn != asn) return std::nullopt;
  return (*this)[static_cast<std::size_t>(it - entries_.begin()) - 1].name;
}

// ---- Readers ----

namespace {

// What a parsed table reads, in one piece that its lists and organisation list share.
struct ParsedTable {
  std::string bytes;
  OwnedIndexOf<CountryRangesV4> country_v4_index, country_v6_index;
  OwnedIndexOf<AsnRangesV4> asn_v4_index, asn_v6_index;
  LargeVector<std::uint32_t> v4_answers, v6_answers;
  std::vector<AsnOrgList::Entry> org_entries;
  std::string org_text;
};

// `records` with `answers` and an index made for them.
template <class List>
List indexed_list(std::span<const std::uint8_t> records, std::span<const std::uint32_t> answers,
                  OwnedIndexOf<List>& index, const std::shared_ptr<const ParsedTable>& storage) {
  // The index is made from the records alone.
  index = build_index(List(records, answers, {}, nullptr));
  return List(records, answers, {index.blocks, index.buckets, index.leaves, index.answer_table}, storage);
}

// The organisation records in file order, then sorted stably by AS number with their names
// as lossy UTF-8. False when the bytes run out.
bool read_orgs(ByteReader& r, ParsedTable& t) {
  auto count = r.u32();
  // Each record takes at least 6 bytes, which bounds what a hostile count can make us do.
  if (!count || !r.fits(*count, 6)) return false;
  struct Record {
    std::uint32_t asn;
    std::string_view name;
  };
  std::vector<Record> records;
  records.reserve(*count);
  std::size_t name_bytes = 0;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto asn = r.u32();
    auto len = asn ? r.u16() : std::nullopt;
    auto name = len ? r.take(*len) : std::nullopt;
    if (!name) return false;
    records.push_back({*asn, as_chars(*name)});
    name_bytes += name->size();
  }
  auto by_asn = [](const Record& a, const Record& b) { return a.asn < b.asn; };
  if (!std::is_sorted(records.begin(), records.end(), by_asn)) std::stable_sort(records.begin(), records.end(), by_asn);
  // Valid UTF-8 is copied as it is; only replacements can make the text longer.
  t.org_text.reserve(name_bytes);
  t.org_entries.reserve(records.size());
  for (const Record& record : records) {
    // Nearly every name is plain ASCII, which needs no decoding.
    if (std::all_of(record.name.begin(), record.name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      t.org_text.append(record.name);
    else
      append_utf8_lossy(t.org_text, record.name);
    // Name ends are 32-bit; no real table comes near.
    if (t.org_text.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    t.org_entries.push_back({record.asn, static_cast<std::uint32_t>(t.org_text.size())});
  }
  return true;
}

// The answer of every record of an AS-number list: the position of the last organisation
// record carrying its AS number, kNoAnswer when none does. One hash probe per record, whose
// slot holds the answer itself, keeps this cheaper than a binary search over the organisations
// for each of the half a million ranges.
class OrgPositions {
 public:
  explicit OrgPositions(std::span<const AsnOrgList::Entry> orgs)
      : mask_(std::bit_ceil(std::max<std::size_t>(16, orgs.size() * 2)) - 1), slots_(mask_ + 1) {
    // In sorted order a later record with the same number overwrites the earlier one.
    for (std::size_t i = 0; i < orgs.size(); ++i) {
      std::size_t s = home(orgs[i].asn);
      while (slots_[s].position != kNoAnswer && slots_[s].asn != orgs[i].asn) s = (s + 1) & mask_;
      slots_[s] = {orgs[i].asn, static_cast<std::uint32_t>(i)};
    }
  }

  LargeVector<std::uint32_t> answers(std::span<const std::uint8_t> records, std::size_t record_bytes,
                                     std::size_t asn_offset) const {
    LargeVector<std::uint32_t> out(records.size() / record_bytes);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = position(load_le32(records.data() + i * record_bytes + asn_offset));
    return out;
  }

 private:
  struct Slot {
    std::uint32_t asn = 0;
    std::uint32_t position = kNoAnswer;
  };
  std::size_t home(std::uint32_t asn) const { return (std::size_t{asn} * 0x9E3779B97F4A7C15ull >> 32) & mask_; }
  std::uint32_t position(std::uint32_t asn) const {
    for (std::size_t s = home(asn); slots_[s].position != kNoAnswer; s = (s + 1) & mask_)
      if (slots_[s].asn == asn) return slots_[s].position;
    return kNoAnswer;
  }

  std::size_t mask_;
  LargeVector<Slot> slots_;
};

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<CountryTable> parse_country(const std::shared_ptr<ParsedTable>& t) {
  auto layout = read_table_layout(as_bytes(t->bytes), "LKXB", sizeof(CountryCode));
  if (!layout) return std::nullopt;
  auto v4 = indexed_list<CountryRangesV4>(layout->v4_records, {}, t->country_v4_index, t);
  auto v6 = indexed_list<CountryRangesV6>(layout->v6_records, {}, t->country_v6_index, t);
  return CountryTable{std::move(layout->date), std::move(v4), std::move(v6)};
}

std::optional<AsnTable> parse_asn(const std::shared_ptr<ParsedTable>& t) {
  // Organisation positions are 32-bit and stay clear of the marks of the index; no real table
  // comes near that size.
  if (t->bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  auto layout = read_table_layout(as_bytes(t->bytes), "LKXA", sizeof(std::uint32_t));
  if (!layout) return std::nullopt;
  ByteReader orgs(as_bytes(t->bytes), layout->end);
  if (!read_orgs(orgs, *t)) return std::nullopt;
  const OrgPositions positions(t->org_entries);
  t->v4_answers = positions.answers(layout->v4_records, AsnRangesV4::kRecordBytes, 8);
  t->v6_answers = positions.answers(layout->v6_records, AsnRangesV6::kRecordBytes, 32);
  auto v4 = indexed_list<AsnRangesV4>(layout->v4_records, t->v4_answers, t->asn_v4_index, t);
  auto v6 = indexed_list<AsnRangesV6>(layout->v6_records, t->v6_answers, t->asn_v6_index, t);
  return AsnTable{std::move(layout->date), std::move(v4), std::move(v6), AsnOrgList(t->org_entries, t->org_text, t)};
}

template <class Table>
std::optional<Table> parse_kept(std::string bytes, std::optional<Table> (*parse)(const std::shared_ptr<ParsedTable>&)) {
  auto t = std::make_shared<ParsedTable>();
  t->bytes = std::move(bytes);
  return parse(t);
}

}  // namespace

std::optional<std::string> read_u16_string(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  if (pos > bytes.size()) return std::nullopt;
  ByteReader r(bytes, pos);
  auto len = r.u16();
  if (!len) return std::nullopt;
  auto text = r.take(*len);
  if (!text) return std::nullopt;
  pos = r.pos();
  return utf8_lossy(as_chars(*text));
}

std::optional<CountryTable> parse_country_table(std::span<const std::uint8_t> bytes) {
  return parse_country_table(std::string(as_chars(bytes)));
}

std::optional<CountryTable> parse_country_table(std::string bytes) {
  return parse_kept<CountryTable>(std::move(bytes), parse_country);
}

std::optional<AsnTable> parse_asn_table(std::span<const std::uint8_t> bytes) {
  return parse_asn_table(std::string(as_chars(bytes)));
}

std::optional<AsnTable> parse_asn_table(std::string bytes) { return parse_kept<AsnTable>(std::move(bytes), parse_asn); }

}  // namespace hm
