#pragma once
// Small hand-made IP tables and a file system whose directories are named by the test: what the
// filter-set tests build their sets from, on every platform.
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "core/ip_addr.hpp"
#include "lokar/ip_tables.hpp"
#include "platform/file_system.hpp"
#include "wfp/filter_set.hpp"
#include "../support/table_bytes.hpp"

namespace hm::testing {

inline IpAddr ip(std::string_view text) { return *parse_ip(text); }
inline std::uint32_t v4(std::string_view text) { return ip(text).v4_host_order(); }
inline Uint128 v6(std::string_view text) { return test::v6_value(text); }

// Country AA: 1.0.0.0/24, 2.0.0.0/24, 192.168.0.0/16 (special-purpose, never blocked), 2a00::/32.
// Country BB: 3.0.0.0/24, 10.0.0.0/24 (special-purpose).
// AS 64500: 4.0.0.0/24 and 2a01::/32; AS 64501: 5.0.0.0/24.
inline IpTables small_tables() {
  test::TableBytes country;
  country.header("LKXB", "", 5, 1);
  country.range("1.0.0.0", "1.0.0.255").raw("AA");
  country.range("2.0.0.0", "2.0.0.255").raw("AA");
  country.range("3.0.0.0", "3.0.0.255").raw("BB");
  country.range("10.0.0.0", "10.0.0.255").raw("BB");
  country.range("192.168.0.0", "192.168.255.255").raw("AA");
  country.range("2a00::", "2a00:0:ffff:ffff:ffff:ffff:ffff:ffff").raw("AA");

  test::TableBytes asn;
  asn.header("LKXA", "", 2, 1);
  asn.range("4.0.0.0", "4.0.0.255").u32(64500);
  asn.range("5.0.0.0", "5.0.0.255").u32(64501);
  asn.range("2a01::", "2a01:0:ffff:ffff:ffff:ffff:ffff:ffff").u32(64500);
  asn.u32(0);

  return {parse_country_table(country.span()), parse_asn_table(asn.span())};
}

class FakeFileSystem final : public FileSystem {
 public:
  std::set<std::string, std::less<>> directories;
  bool is_directory(std::string_view path) const override { return directories.contains(path); }
  bool list_directory(std::string_view, const std::function<bool(const DirEntry&)>&) const override { return false; }
  bool is_missing(std::string_view) const override { return false; }
  std::string child_path(std::string_view folder, std::string_view name) const override {
    return std::string(folder) + "/" + std::string(name);
  }
};

}  // namespace hm::testing
