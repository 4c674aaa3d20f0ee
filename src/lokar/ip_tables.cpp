#include "lokar/ip_tables.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>

#include "core/embedded.hpp"
#include "core/files.hpp"
#include "core/byte_reader.hpp"
#include "core/utf8.hpp"

HM_EMBEDDED_BLOB(hm_dbip_country)
HM_EMBEDDED_BLOB(hm_dbip_asn)

namespace hm {

// ---- RangeList ----

namespace {

// A small table gets about one block per record. A big IPv4 table gets 2^18 blocks (/18
// networks), which leaves most searches a few records; IPv6 lookups mostly end in a block
// without records already, so 2^16 do there.
constexpr int kMaxIndexBitsV4 = 18;
constexpr int kMaxIndexBitsV6 = 16;

// How much of a block's records an IPv4 search fetches ahead.
constexpr std::uintptr_t kPrefetchBytes = 256;
constexpr std::uintptr_t kCacheLine = 64;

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

}  // namespace

template <class Addr, class Value>
Addr RangeList<Addr, Value>::first(std::size_t i) const {
  if constexpr (kWide) {
    return (static_cast<Uint128>(first_high_[i]) << 64) | first_low_[i];
  } else {
    return records_[i].first;
  }
}

template <class Addr, class Value>
Addr RangeList<Addr, Value>::last(std::size_t i) const {
  if constexpr (kWide) {
    return (static_cast<Uint128>(records_[i].last_high) << 64) | records_[i].last_low;
  } else {
    return records_[i].last;
  }
}

template <class Addr, class Value>
void RangeList<Addr, Value>::reserve(std::size_t n) {
  records_.reserve(n);
  if constexpr (kWide) {
    first_high_.reserve(n);
    first_low_.reserve(n);
  }
}

template <class Addr, class Value>
void RangeList<Addr, Value>::push_back(Addr first, Addr last, const Value& value) {
  if constexpr (kWide) {
    first_high_.push_back(static_cast<std::uint64_t>(first >> 64));
    first_low_.push_back(static_cast<std::uint64_t>(first));
    records_.push_back({static_cast<std::uint64_t>(last >> 64), static_cast<std::uint64_t>(last), value});
  } else {
    records_.push_back({first, last, value});
  }
}

template <class Addr, class Value>
void RangeList<Addr, Value>::finish() {
  // Counting by top bits, then prefix sums. On unsorted input (the readers do not check order)
  // lookups may miss, but stay in bounds.
  const int bits = std::clamp(static_cast<int>(std::bit_width(size())), 1, kWide ? kMaxIndexBitsV6 : kMaxIndexBitsV4);
  shift_ = static_cast<int>(sizeof(Addr) * 8) - bits;
  const std::size_t blocks = std::size_t{1} << bits;
  std::vector<std::uint32_t> starts(blocks + 1, 0);
  for (std::size_t i = 0; i < size(); ++i) ++starts[static_cast<std::size_t>(first(i) >> shift_) + 1];
  std::partial_sum(starts.begin(), starts.end(), starts.begin());

  buckets_.assign(blocks + 1, Bucket{});
  for (std::size_t p = 0; p <= blocks; ++p) {
    Bucket& b = buckets_[p];
    b.first_record = starts[p];
    if (p == blocks || starts[p] != starts[p + 1]) continue;  // the end marker, or a search
    // No range starts inside the block: the range before it covers all of it, part of it
    // (searched as usual), or none of it.
    const Addr block_first = static_cast<Addr>(p) << shift_;
    const Addr block_last = block_first | ((static_cast<Addr>(1) << shift_) - 1);
    if (starts[p] == 0 || last(starts[p] - 1) < block_first) {
      b.kind = BucketKind::Empty;
    } else if (last(starts[p] - 1) >= block_last) {
      b.kind = BucketKind::Covered;
      b.value = value(starts[p] - 1);
    }
  }
}

template <class Addr, class Value>
const Value* RangeList<Addr, Value>::find(Addr addr) const {
  if (buckets_.empty()) return nullptr;
  const auto top = static_cast<std::size_t>(addr >> shift_);
  const Bucket& bucket = buckets_[top];
  if (bucket.kind == BucketKind::Covered) return &bucket.value;
  if (bucket.kind == BucketKind::Empty) return nullptr;
  // Every record before the block starts below the address, every one after it above.
  const std::size_t lo = bucket.first_record, hi = buckets_[top + 1].first_record;
  if constexpr (kWide) {
    // The answer is usually in the first few records from lo - 1: fetch them while searching.
    __builtin_prefetch(records_.data() + (lo == 0 ? 0 : lo - 1));
    const auto high = static_cast<std::uint64_t>(addr >> 64);
    const auto low = static_cast<std::uint64_t>(addr);
    const auto* highs = first_high_.data();
    std::size_t count = upper_bound_index(lo, hi, high, [highs](std::size_t i) { return highs[i]; });
    // Records sharing the high half are ordered by their low half.
    if (count > lo && highs[count - 1] == high) {
      const std::size_t same = std::lower_bound(highs + lo, highs + count, high) - highs;
      const auto* lows = first_low_.data();
      count = upper_bound_index(same, count, low, [lows](std::size_t i) { return lows[i]; });
    }
    if (count == 0) return nullptr;
    const auto& tail = records_[count - 1];
    if (high > tail.last_high || (high == tail.last_high && low > tail.last_low)) return nullptr;
    return &tail.value;
  } else {
    const auto* records = records_.data();
    // Fetch the block's records, and the one before them, at once rather than one step of the
    // search after another; most blocks span a few cache lines at most.
    auto line = reinterpret_cast<std::uintptr_t>(records + (lo == 0 ? 0 : lo - 1)) & ~(kCacheLine - 1);
    const auto end = std::min(reinterpret_cast<std::uintptr_t>(records + hi), line + kPrefetchBytes);
    for (; line < end; line += kCacheLine) __builtin_prefetch(reinterpret_cast<const void*>(line));
    const std::size_t count = upper_bound_index(lo, hi, addr, [records](std::size_t i) { return records[i].first; });
    if (count == 0 || addr > records[count - 1].last) return nullptr;
    return &records[count - 1].value;
  }
}

template <class Addr, class Value>
std::size_t RangeList<Addr, Value>::memory_bytes() const {
  return records_.capacity() * sizeof(records_[0]) +
         (first_high_.capacity() + first_low_.capacity()) * sizeof(std::uint64_t) + buckets_.capacity() * sizeof(Bucket);
}

template class RangeList<std::uint32_t, CountryCode>;
template class RangeList<Uint128, CountryCode>;
template class RangeList<std::uint32_t, AsnRef>;
template class RangeList<Uint128, AsnRef>;

std::size_t CountryTable::memory_bytes() const {
  return sizeof(*this) + date.capacity() + ipv4_ranges.memory_bytes() + ipv6_ranges.memory_bytes();
}

// ---- Organisation names ----

AsnOrg AsnOrgList::operator[](std::size_t i) const {
  const std::size_t begin = name_offset(i);
  return {asns_[i], text().substr(begin, name_end_[i] - begin)};
}

std::optional<std::string_view> AsnOrgList::find(std::uint32_t asn) const {
  const auto it = std::upper_bound(asns_.begin(), asns_.end(), asn);
  if (it == asns_.begin() || *(it - 1) != asn) return std::nullopt;
  return (*this)[static_cast<std::size_t>(it - asns_.begin()) - 1].name;
}

void AsnOrgList::push_back(std::uint32_t asn, std::string_view name) {
  asns_.push_back(asn);
  // Nearly every name is plain ASCII, which needs no decoding.
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    text_.insert(text_.end(), name.begin(), name.end());
  } else {
    scratch_.clear();
    append_utf8_lossy(scratch_, name);
    text_.insert(text_.end(), scratch_.begin(), scratch_.end());
  }
  name_end_.push_back(static_cast<std::uint32_t>(text_.size()));
}

void AsnOrgList::reserve(std::size_t count, std::size_t text_bytes) {
  asns_.reserve(count);
  name_end_.reserve(count);
  text_.reserve(text_bytes);
}

void AsnOrgList::sort() {
  if (std::is_sorted(asns_.begin(), asns_.end())) return;
  std::vector<std::uint32_t> order(asns_.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return asns_[a] < asns_[b]; });
  AsnOrgList sorted;
  sorted.reserve(asns_.size(), text_.size());
  for (std::uint32_t i : order) {
    const AsnOrg org = (*this)[i];
    sorted.push_back(org.asn, org.name);
  }
  *this = std::move(sorted);
}

std::size_t AsnOrgList::memory_bytes() const {
  return asns_.capacity() * sizeof(std::uint32_t) + name_end_.capacity() * sizeof(std::uint32_t) + text_.capacity() +
         scratch_.capacity();
}

std::size_t AsnTable::memory_bytes() const {
  return sizeof(*this) + date.capacity() + ipv4_ranges.memory_bytes() + ipv6_ranges.memory_bytes() +
         orgs.memory_bytes();
}

// ---- Readers ----

namespace {

Uint128 load_le128(const std::uint8_t* p) {
  std::uint64_t low = 0, high = 0;
  for (int i = 7; i >= 0; --i) {
    low = (low << 8) | p[i];
    high = (high << 8) | p[8 + i];
  }
  return (static_cast<Uint128>(high) << 64) | low;
}

struct Header {
  std::string date;
  std::uint32_t v4_count = 0;
  std::uint32_t v6_count = 0;
};

std::optional<Header> read_header(ByteReader& r, std::string_view magic) {
  auto m = r.take(4);
  auto version = r.u16();
  if (!m || !version || as_chars(*m) != magic || *version != 1) return std::nullopt;
  auto date_len = r.u16();
  if (!date_len) return std::nullopt;
  auto date = r.take(*date_len);
  auto n4 = r.u32();
  auto n6 = r.u32();
  if (!date || !n4 || !n6) return std::nullopt;
  return Header{utf8_lossy(as_chars(*date)), *n4, *n6};
}

// Reads `count` records of `record_size` bytes; `decode` turns one record into push_back
// arguments. The count is checked against the bytes left before anything is reserved.
template <class List, class Decode>
bool read_ranges(ByteReader& r, std::uint32_t count, std::size_t record_size, List& list, Decode decode) {
  if (!r.fits(count, record_size)) return false;
  auto bytes = r.take(count * record_size);
  if (!bytes) return false;
  list.reserve(count);
  for (std::size_t i = 0; i < count; ++i) decode(list, bytes->data() + i * record_size);
  list.finish();
  return true;
}

CountryCode code_at(const std::uint8_t* p) { return {static_cast<char>(p[0]), static_cast<char>(p[1])}; }

// Points every ASN range at the name of the last organisation record of its AS number, so a
// lookup needs no second search. One hash probe per range, whose slot holds the answer itself,
// keeps this cheaper than a binary search over the organisations for each of the half a
// million ranges.
void resolve_org_names(AsnTable& table) {
  struct Slot {
    std::uint32_t asn = 0;
    std::uint32_t name_offset = 0;
    std::uint32_t name_length = 0;
    bool used = false;
  };
  const AsnOrgList& orgs = table.orgs;
  const std::size_t size = std::bit_ceil(std::max<std::size_t>(16, orgs.size() * 2));
  const std::size_t mask = size - 1;
  auto home = [mask](std::uint32_t asn) { return (std::size_t{asn} * 0x9E3779B97F4A7C15ull >> 32) & mask; };
  LargeVector<Slot> slots(size);
  // In sorted order a later record with the same number overwrites the earlier one.
  for (std::size_t i = 0; i < orgs.size(); ++i) {
    const AsnOrg org = orgs[i];
    std::size_t s = home(org.asn);
    while (slots[s].used && slots[s].asn != org.asn) s = (s + 1) & mask;
    slots[s] = {org.asn, orgs.name_offset(i), static_cast<std::uint32_t>(org.name.size()), true};
  }
  auto resolve = [&](AsnRef& ref) {
    for (std::size_t s = home(ref.asn); slots[s].used; s = (s + 1) & mask) {
      if (slots[s].asn != ref.asn) continue;
      ref.name_offset = slots[s].name_offset;
      ref.name_length = slots[s].name_length;
      ref.has_org = true;
      return;
    }
  };
  table.ipv4_ranges.update_values(resolve);
  table.ipv6_ranges.update_values(resolve);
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
  ByteReader r(bytes);
  auto header = read_header(r, "LKXB");
  if (!header) return std::nullopt;
  CountryTable table;
  table.date = std::move(header->date);
  if (!read_ranges(r, header->v4_count, 10, table.ipv4_ranges, [](auto& list, const std::uint8_t* p) {
        list.push_back(load_le32(p), load_le32(p + 4), code_at(p + 8));
      }))
    return std::nullopt;
  if (!read_ranges(r, header->v6_count, 34, table.ipv6_ranges, [](auto& list, const std::uint8_t* p) {
        list.push_back(load_le128(p), load_le128(p + 16), code_at(p + 32));
      }))
    return std::nullopt;
  return table;
}

std::optional<AsnTable> parse_asn_table(std::span<const std::uint8_t> bytes) {
  // Organisation text offsets are 32-bit; no real table comes near that size.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  ByteReader r(bytes);
  auto header = read_header(r, "LKXA");
  if (!header) return std::nullopt;
  AsnTable table;
  table.date = std::move(header->date);
  if (!read_ranges(r, header->v4_count, 12, table.ipv4_ranges, [](auto& list, const std::uint8_t* p) {
        list.push_back(load_le32(p), load_le32(p + 4), AsnRef{load_le32(p + 8)});
      }))
    return std::nullopt;
  if (!read_ranges(r, header->v6_count, 36, table.ipv6_ranges, [](auto& list, const std::uint8_t* p) {
        list.push_back(load_le128(p), load_le128(p + 16), AsnRef{load_le32(p + 32)});
      }))
    return std::nullopt;
  auto org_count = r.u32();
  if (!org_count) return std::nullopt;
  // Each record takes at least 6 bytes, which bounds what a hostile count can make us do.
  if (!r.fits(*org_count, 6)) return std::nullopt;
  // Valid UTF-8 is copied as it is; only replacements can make the text longer.
  table.orgs.reserve(*org_count, r.remaining() - std::size_t{*org_count} * 6);
  for (std::uint32_t i = 0; i < *org_count; ++i) {
    auto asn = r.u32();
    auto len = asn ? r.u16() : std::nullopt;
    auto text = len ? r.take(*len) : std::nullopt;
    if (!text) return std::nullopt;
    table.orgs.push_back(*asn, as_chars(*text));
  }
  table.orgs.sort();
  resolve_org_names(table);
  return table;
}

// ---- Lookups ----

namespace {

Uint128 v6_number(const IpAddr& addr) {
  std::uint64_t high, low;
  std::memcpy(&high, addr.bytes.data(), 8);
  std::memcpy(&low, addr.bytes.data() + 8, 8);
  if constexpr (std::endian::native == std::endian::little) {
    high = std::byteswap(high);
    low = std::byteswap(low);
  }
  return (static_cast<Uint128>(high) << 64) | low;
}

std::uint32_t v4_number(const IpAddr& addr) {
  std::uint32_t v;
  std::memcpy(&v, addr.bytes.data(), 4);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

// The value of the range holding `addr` in the list of its family.
template <class V4List, class V6List>
auto find_value(const V4List& v4, const V6List& v6, const IpAddr& addr)
    -> std::optional<std::remove_cvref_t<decltype(v4.value(0))>> {
  const auto* value = addr.is_v4() ? v4.find(v4_number(addr)) : v6.find(v6_number(addr));
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace

std::optional<CountryCode> lookup_country(const IpTables& tables, const IpAddr& addr) {
  if (!tables.country) return std::nullopt;
  return find_value(tables.country->ipv4_ranges, tables.country->ipv6_ranges, addr);
}

std::optional<AsnMatch> lookup_asn(const IpTables& tables, const IpAddr& addr) {
  if (!tables.asn) return std::nullopt;
  const AsnTable& t = *tables.asn;
  auto ref = find_value(t.ipv4_ranges, t.ipv6_ranges, addr);
  if (!ref || !ref->has_org) return std::nullopt;
  return AsnMatch{ref->asn, std::string_view(t.orgs.text().data() + ref->name_offset, ref->name_length)};
}

// ---- Loading ----

std::span<const std::uint8_t> builtin_country_table() { return hm_dbip_country_bytes(); }
std::span<const std::uint8_t> builtin_asn_table() { return hm_dbip_asn_bytes(); }

namespace {

template <class Table>
std::optional<Table> load_table(const std::filesystem::path& replacement, std::span<const std::uint8_t> builtin,
                                std::optional<Table> (*parse)(std::span<const std::uint8_t>)) {
  std::error_code ec;
  if (std::filesystem::exists(replacement, ec)) {
    if (auto bytes = read_file(replacement)) {
      auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
      if (auto table = parse(span)) return table;
    }
  }
  return parse(builtin);
}

}  // namespace

IpTables load_ip_tables(const std::filesystem::path& data_dir) {
  const auto folder = data_dir / "lokar";
  IpTables tables;
  tables.country = load_table<CountryTable>(folder / "dbip-country.bin", builtin_country_table(), parse_country_table);
  tables.asn = load_table<AsnTable>(folder / "dbip-asn.bin", builtin_asn_table(), parse_asn_table);
  return tables;
}

}  // namespace hm
