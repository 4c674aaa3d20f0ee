/*
 * Reads the header in order: a 4-byte magic, a 16-bit version that must be 1, a 16-bit date length
 * and the date, then the IPv4 and IPv6 record counts. It then slices both record lists out of the
 * input. Each field is read only if the one before it was, so the first short read ends the chain
 * with nothing.
 */
#include "lokar/table_layout.hpp"

#include "core/byte_reader.hpp"
#include "core/utf8.hpp"

namespace hm {

namespace {

// `count` records of `size` bytes; the count is checked against the bytes left.
std::optional<std::span<const std::uint8_t>> take_records(ByteReader& r, std::uint32_t count, std::size_t size) {
  if (!r.fits(count, size)) return std::nullopt;
  return r.take(count * size);
}

}  // namespace

std::optional<TableLayout> read_table_layout(std::span<const std::uint8_t> bytes, std::string_view magic,
                                             std::size_t value_bytes) {
  ByteReader r(bytes);
  auto m = r.take(4);
  auto version = r.u16();
  if (!m || !version || as_chars(*m) != magic || *version != 1) return std::nullopt;
  auto date_len = r.u16();
  auto date = date_len ? r.take(*date_len) : std::nullopt;
  auto n4 = date ? r.u32() : std::nullopt;
  auto n6 = n4 ? r.u32() : std::nullopt;
  if (!n6) return std::nullopt;
  // Each record is its two bounds plus the value: 10 bytes for IPv4 and 34 for IPv6 when the value
  // is a 2-byte country code.
  auto v4 = take_records(r, *n4, 2 * 4 + value_bytes);
  auto v6 = v4 ? take_records(r, *n6, 2 * 16 + value_bytes) : std::nullopt;
  if (!v6) return std::nullopt;
  return TableLayout{utf8_lossy(as_chars(*date)), *v4, *v6, r.pos()};
}

}  // namespace hm
