#include "lokar/ip_tables.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "core/embedded.hpp"
#include "core/files.hpp"
#include "core/utf8.hpp"

HM_EMBEDDED_BLOB(hm_dbip_country)
HM_EMBEDDED_BLOB(hm_dbip_asn)

namespace hm {

// ---- RangeList ----

namespace {

constexpr std::size_t kBuckets = 1u << 16;

template <class Addr>
std::uint32_t top_bits(Addr addr) {
  return static_cast<std::uint32_t>(addr >> (sizeof(Addr) * 8 - 16));
}

}  // namespace

template <class Addr, class Value>
Addr RangeList<Addr, Value>::first(std::size_t i) const {
  if constexpr (kWide) {
    return (static_cast<Uint128>(first_key_[i]) << 64) | first_low_[i];
  } else {
    return first_key_[i];
  }
}

template <class Addr, class Value>
void RangeList<Addr, Value>::reserve(std::size_t n) {
  first_key_.reserve(n);
  if constexpr (kWide) first_low_.reserve(n);
  last_.reserve(n);
  values_.reserve(n);
}

template <class Addr, class Value>
void RangeList<Addr, Value>::push_back(Addr first, Addr last, const Value& value) {
  if constexpr (kWide) {
    first_key_.push_back(static_cast<std::uint64_t>(first >> 64));
    first_low_.push_back(static_cast<std::uint64_t>(first));
  } else {
    first_key_.push_back(first);
  }
  last_.push_back(last);
  values_.push_back(value);
}

template <class Addr, class Value>
void RangeList<Addr, Value>::finish() {
  // Counting by top bits, then prefix sums: bucket_[p] = records whose top bits are below p.
  // On unsorted input (the readers do not check order) lookups may miss, but stay in bounds.
  bucket_.assign(kBuckets + 1, 0);
  for (std::size_t i = 0; i < size(); ++i) ++bucket_[top_bits(first(i)) + 1];
  std::partial_sum(bucket_.begin(), bucket_.end(), bucket_.begin());
}

template <class Addr, class Value>
std::optional<std::size_t> RangeList<Addr, Value>::find(Addr addr) const {
  if (bucket_.empty()) return std::nullopt;
  const std::uint32_t top = top_bits(addr);
  const auto* keys = first_key_.data();
  // Every record before the bucket starts below the address, every one after it above.
  const std::size_t lo = bucket_[top], hi = bucket_[top + 1];
  std::size_t count;
  if constexpr (kWide) {
    const auto high = static_cast<std::uint64_t>(addr >> 64);
    const auto low = static_cast<std::uint64_t>(addr);
    const std::size_t end = std::upper_bound(keys + lo, keys + hi, high) - keys;
    // Records sharing the high half are ordered by their low half.
    const std::size_t same = std::lower_bound(keys + lo, keys + end, high) - keys;
    const auto* lows = first_low_.data();
    count = std::upper_bound(lows + same, lows + end, low) - lows;
  } else {
    count = std::upper_bound(keys + lo, keys + hi, addr) - keys;
  }
  if (count == 0) return std::nullopt;
  const std::size_t candidate = count - 1;
  if (addr > last_[candidate]) return std::nullopt;
  return candidate;
}

template <class Addr, class Value>
std::size_t RangeList<Addr, Value>::memory_bytes() const {
  return first_key_.capacity() * sizeof(first_key_[0]) + first_low_.capacity() * sizeof(std::uint64_t) +
         last_.capacity() * sizeof(Addr) + values_.capacity() * sizeof(Value) +
         bucket_.capacity() * sizeof(std::uint32_t);
}

template class RangeList<std::uint32_t, CountryCode>;
template class RangeList<Uint128, CountryCode>;
template class RangeList<std::uint32_t, std::uint32_t>;
template class RangeList<Uint128, std::uint32_t>;

std::size_t CountryTable::memory_bytes() const {
  return sizeof(*this) + date.capacity() + ipv4_ranges.memory_bytes() + ipv6_ranges.memory_bytes();
}

// ---- Organisation names ----

AsnOrg AsnOrgList::operator[](std::size_t i) const {
  const std::size_t begin = i == 0 ? 0 : name_end_[i - 1];
  return {asns_[i], std::string_view(text_).substr(begin, name_end_[i] - begin)};
}

std::optional<std::string_view> AsnOrgList::find(std::uint32_t asn) const {
  const auto it = std::upper_bound(asns_.begin(), asns_.end(), asn);
  if (it == asns_.begin() || *(it - 1) != asn) return std::nullopt;
  return (*this)[static_cast<std::size_t>(it - asns_.begin()) - 1].name;
}

void AsnOrgList::push_back(std::uint32_t asn, std::string_view name) {
  asns_.push_back(asn);
  text_.append(name);
  name_end_.push_back(static_cast<std::uint32_t>(text_.size()));
}

void AsnOrgList::sort() {
  if (std::is_sorted(asns_.begin(), asns_.end())) return;
  std::vector<std::uint32_t> order(asns_.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return asns_[a] < asns_[b]; });
  AsnOrgList sorted;
  sorted.asns_.reserve(asns_.size());
  sorted.name_end_.reserve(asns_.size());
  sorted.text_.reserve(text_.size());
  for (std::uint32_t i : order) {
    const AsnOrg org = (*this)[i];
    sorted.push_back(org.asn, org.name);
  }
  *this = std::move(sorted);
}

std::size_t AsnOrgList::memory_bytes() const {
  return asns_.capacity() * sizeof(std::uint32_t) + name_end_.capacity() * sizeof(std::uint32_t) + text_.capacity();
}

std::size_t AsnTable::memory_bytes() const {
  return sizeof(*this) + date.capacity() + ipv4_ranges.memory_bytes() + ipv6_ranges.memory_bytes() +
         orgs.memory_bytes();
}

// ---- Readers ----

namespace {

// Little-endian fields from a byte span; every read fails once the bytes run out.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> bytes, std::size_t pos = 0) : bytes_(bytes), pos_(pos) {}

  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    if (n > remaining()) return std::nullopt;
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::optional<std::uint16_t> u16() {
    auto b = take(2);
    if (!b) return std::nullopt;
    return static_cast<std::uint16_t>((*b)[0] | ((*b)[1] << 8));
  }
  std::optional<std::uint32_t> u32() {
    auto b = take(4);
    if (!b) return std::nullopt;
    return le32(b->data());
  }

  static std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }
  static Uint128 le128(const std::uint8_t* p) {
    Uint128 v = 0;
    for (int i = 15; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_;
};

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct Header {
  std::string date;
  std::uint32_t v4_count = 0;
  std::uint32_t v6_count = 0;
};

std::optional<Header> read_header(Reader& r, std::string_view magic) {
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
bool read_ranges(Reader& r, std::uint32_t count, std::size_t record_size, List& list, Decode decode) {
  if (count > r.remaining() / record_size) return false;
  auto bytes = r.take(count * record_size);
  if (!bytes) return false;
  list.reserve(count);
  for (std::size_t i = 0; i < count; ++i) decode(list, bytes->data() + i * record_size);
  list.finish();
  return true;
}

CountryCode code_at(const std::uint8_t* p) { return {static_cast<char>(p[0]), static_cast<char>(p[1])}; }

}  // namespace

std::optional<std::string> read_u16_string(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  if (pos > bytes.size()) return std::nullopt;
  Reader r(bytes, pos);
  auto len = r.u16();
  if (!len) return std::nullopt;
  auto text = r.take(*len);
  if (!text) return std::nullopt;
  pos = r.pos();
  return utf8_lossy(as_chars(*text));
}

std::optional<CountryTable> parse_country_table(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto header = read_header(r, "LKXB");
  if (!header) return std::nullopt;
  CountryTable table;
  table.date = std::move(header->date);
  if (!read_ranges(r, header->v4_count, 10, table.ipv4_ranges, [](auto& list, const std::uint8_t* p) {
        list.push_back(Reader::le32(p), Reader::le32(p + 4), code_at(p + 8));
      }))
    return std::nullopt;
  if (!read_ranges(r, header->v6_count, 34, table.ipv6_ranges, [](auto& list, const std::uint8_t* p) {
        list.push_back(Reader::le128(p), Reader::le128(p + 16), code_at(p + 32));
      }))
    return std::nullopt;
  return table;
}

std::optional<AsnTable> parse_asn_table(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto header = read_header(r, "LKXA");
  if (!header) return std::nullopt;
  AsnTable table;
  table.date = std::move(header->date);
  if (!read_ranges(r, header->v4_count, 12, table.ipv4_ranges, [](auto& list, const std::uint8_t* p) {
        list.push_back(Reader::le32(p), Reader::le32(p + 4), Reader::le32(p + 8));
      }))
    return std::nullopt;
  if (!read_ranges(r, header->v6_count, 36, table.ipv6_ranges, [](auto& list, const std::uint8_t* p) {
        list.push_back(Reader::le128(p), Reader::le128(p + 16), Reader::le32(p + 32));
      }))
    return std::nullopt;
  auto org_count = r.u32();
  if (!org_count) return std::nullopt;
  // Each record takes at least 6 bytes, which bounds what a hostile count can make us do.
  if (*org_count > r.remaining() / 6) return std::nullopt;
  std::string name;
  for (std::uint32_t i = 0; i < *org_count; ++i) {
    auto asn = r.u32();
    auto len = asn ? r.u16() : std::nullopt;
    auto text = len ? r.take(*len) : std::nullopt;
    if (!text) return std::nullopt;
    name.clear();
    append_utf8_lossy(name, as_chars(*text));
    table.orgs.push_back(*asn, name);
  }
  table.orgs.sort();
  return table;
}

// ---- Lookups ----

std::optional<CountryCode> lookup_country(const IpTables& tables, const IpAddr& addr) {
  if (!tables.country) return std::nullopt;
  const CountryTable& t = *tables.country;
  if (addr.is_v4()) {
    auto i = t.ipv4_ranges.find(addr.v4_host_order());
    if (!i) return std::nullopt;
    return t.ipv4_ranges.value(*i);
  }
  auto i = t.ipv6_ranges.find((static_cast<Uint128>(addr.v6_high()) << 64) | addr.v6_low());
  if (!i) return std::nullopt;
  return t.ipv6_ranges.value(*i);
}

std::optional<AsnMatch> lookup_asn(const IpTables& tables, const IpAddr& addr) {
  if (!tables.asn) return std::nullopt;
  const AsnTable& t = *tables.asn;
  std::uint32_t asn;
  if (addr.is_v4()) {
    auto i = t.ipv4_ranges.find(addr.v4_host_order());
    if (!i) return std::nullopt;
    asn = t.ipv4_ranges.value(*i);
  } else {
    auto i = t.ipv6_ranges.find((static_cast<Uint128>(addr.v6_high()) << 64) | addr.v6_low());
    if (!i) return std::nullopt;
    asn = t.ipv6_ranges.value(*i);
  }
  auto org = t.orgs.find(asn);
  if (!org) return std::nullopt;
  return AsnMatch{asn, *org};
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
