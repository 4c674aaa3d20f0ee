#pragma once
// The lookup indexes of the built-in IP tables, made when the program is built
// (tools/make_ip_table_index.cpp) and linked in beside the tables, so that the built-in tables
// are ready at start without a pass over their records.
//
// The image is a header that places every array, then the arrays, each from a 64-byte
// boundary: the country table's IPv4 and IPv6 indexes (blocks, buckets, leaves, answer
// table), the ASN table's IPv4 and IPv6 indexes (blocks, buckets, leaves, an empty answer
// table, answers), and the ASN table's organisation list (entries, text). The arrays hold the
// program's own structs as they lie in memory: an image is read only by the build that wrote
// it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "lokar/ip_tables.hpp"

namespace hm {

// The image for the tables of these file bytes; nothing when either does not parse.
std::optional<std::string> write_ip_table_index(std::span<const std::uint8_t> country_bytes,
                                                std::span<const std::uint8_t> asn_bytes);

// The table whose file bytes are `table_bytes`, with its index from `image`; nothing when
// either does not read or the image was made for a table of another size or other record
// counts. Nothing is copied: both must live as long as the program.
std::optional<CountryTable> country_table_with_index(std::span<const std::uint8_t> table_bytes,
                                                     std::span<const std::uint8_t> image);
std::optional<AsnTable> asn_table_with_index(std::span<const std::uint8_t> table_bytes,
                                             std::span<const std::uint8_t> image);

}  // namespace hm
