#pragma once
// Where the parts of an LKXB (country) or LKXA (ASN) file lie: the header read, the two record
// lists found, nothing copied or decoded but the date.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hm {

struct TableLayout {
  std::string date;
  std::span<const std::uint8_t> v4_records;
  std::span<const std::uint8_t> v6_records;
  std::size_t end = 0;  // where the bytes after the IPv6 records start
};

// `value_bytes` is the size of a record's value (2 for a country code, 4 for an AS number).
// Nothing on a wrong magic or version, or when the bytes end before a field or a record.
std::optional<TableLayout> read_table_layout(std::span<const std::uint8_t> bytes, std::string_view magic,
                                             std::size_t value_bytes);

}  // namespace hm
