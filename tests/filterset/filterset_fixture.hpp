#pragma once
// Small hand-made IP tables, a file system whose directories are listed by the test, and a
// stand-in engine on a state file in a fresh temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/ip_addr.hpp"
#include "lokar/ip_tables.hpp"
#include "platform/file_system.hpp"
#include "platform/wfp_engine_sim.hpp"
#include "wfp/filter_set.hpp"
#include "../support/table_bytes.hpp"
#include "../support/temp_dir.hpp"

namespace hm::testing {

inline IpAddr ip(std::string_view text) { return *parse_ip(text); }
inline std::uint32_t v4(std::string_view text) { return ip(text).v4_host_order(); }
inline Uint128 v6(std::string_view text) { return v6_value(ip(text).bytes); }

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
  std::string child_path(std::string_view folder, std::string_view name) const override {
    return std::string(folder) + "/" + std::string(name);
  }
};

using TempDir = hm::test::TempDir;

class EngineFixture : public ::testing::Test {
 protected:
  // An executable that exists, so that the engine gives it an application id.
  std::string make_exe(const std::string& name) const {
    auto path = dir.path() / name;
    std::ofstream(path) << "x";
    return path.string();
  }
  std::vector<std::uint8_t> app_id(const std::string& path) const {
    std::vector<std::uint8_t> id;
    EXPECT_EQ(sim->app_id_from_file_name(path, id), 0u);
    return id;
  }
  std::vector<std::string> log_lines() const {
    auto text = read_file(log_path());
    std::vector<std::string> lines;
    if (!text) return lines;
    std::size_t start = 0;
    while (start < text->size()) {
      std::size_t end = text->find('\n', start);
      lines.push_back(text->substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  std::filesystem::path log_path() const { return dir.path() / "wfp-diag.log"; }
  std::vector<std::string> stored_names() const {
    std::vector<std::string> names;
    for (const auto& f : sim->stored_filters()) names.push_back(f.filter.display_name);
    return names;
  }

  TempDir dir;
  std::shared_ptr<WfpEngineSim> sim = std::make_shared<WfpEngineSim>(dir.path() / "state" / "wfp-store");
};

}  // namespace hm::testing
