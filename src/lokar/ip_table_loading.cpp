// The tables at start: the replacement files of the data folder, else the built-in copies.
#include <system_error>

#include "core/embedded.hpp"
#include "platform/files.hpp"
#include "lokar/ip_table_image.hpp"
#include "lokar/ip_tables.hpp"

HM_EMBEDDED_BLOB(hm_dbip_country)
HM_EMBEDDED_BLOB(hm_dbip_asn)
HM_EMBEDDED_BLOB(hm_ip_table_index)

namespace hm {

std::span<const std::uint8_t> builtin_country_bytes() { return hm_dbip_country_bytes(); }
std::span<const std::uint8_t> builtin_asn_bytes() { return hm_dbip_asn_bytes(); }

std::optional<CountryTable> builtin_country_table() {
  return country_table_with_index(hm_dbip_country_bytes(), hm_ip_table_index_bytes());
}

std::optional<AsnTable> builtin_asn_table() {
  return asn_table_with_index(hm_dbip_asn_bytes(), hm_ip_table_index_bytes());
}

namespace {

// Far above any real table; a larger file is not read and the built-in copy serves.
constexpr std::size_t TABLE_FILE_MAX_BYTES = std::size_t{256} << 20;

template <class Table>
std::optional<Table> load_table(const std::filesystem::path& replacement, std::optional<Table> (*builtin)(),
                                std::optional<Table> (*parse)(std::string)) {
  std::error_code ec;
  if (std::filesystem::exists(replacement, ec)) {
    if (auto bytes = read_file(replacement, TABLE_FILE_MAX_BYTES)) {
      if (auto table = parse(std::move(*bytes))) return table;
    }
  }
  return builtin();
}

}  // namespace

IpTables load_ip_tables(const std::filesystem::path& data_dir) {
  const auto folder = data_dir / "lokar";
  IpTables tables;
  tables.country = load_table<CountryTable>(folder / "dbip-country.bin", builtin_country_table, parse_country_table);
  tables.asn = load_table<AsnTable>(folder / "dbip-asn.bin", builtin_asn_table, parse_asn_table);
  return tables;
}

}  // namespace hm
