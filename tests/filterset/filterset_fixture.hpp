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
#include "platform/linux/wfp_engine_sim.hpp"
#include "wfp/filter_set.hpp"
#include "../support/temp_dir.hpp"

namespace hm::testing {

inline IpAddr ip(std::string_view text) { return *parse_ip(text); }
inline std::uint32_t v4(std::string_view text) { return ip(text).v4_host_order(); }
inline Uint128 v6(std::string_view text) { return v6_value(ip(text).bytes); }

// Country AA: 1.0.0.0/24, 2.0.0.0/24, 192.168.0.0/16 (special-purpose, never blocked), 2a00::/32.
// Country BB: 3.0.0.0/24, 10.0.0.0/24 (special-purpose).
// AS 64500: 4.0.0.0/24 and 2a01::/32; AS 64501: 5.0.0.0/24.
inline IpTables small_tables() {
  CountryTable country;
  auto cc = [](const char* code) { return CountryCode{code[0], code[1]}; };
  country.ipv4_ranges.push_back(v4("1.0.0.0"), v4("1.0.0.255"), cc("AA"));
  country.ipv4_ranges.push_back(v4("2.0.0.0"), v4("2.0.0.255"), cc("AA"));
  country.ipv4_ranges.push_back(v4("3.0.0.0"), v4("3.0.0.255"), cc("BB"));
  country.ipv4_ranges.push_back(v4("10.0.0.0"), v4("10.0.0.255"), cc("BB"));
  country.ipv4_ranges.push_back(v4("192.168.0.0"), v4("192.168.255.255"), cc("AA"));
  country.ipv4_ranges.finish();
  country.ipv6_ranges.push_back(v6("2a00::"), v6("2a00:0:ffff:ffff:ffff:ffff:ffff:ffff"), cc("AA"));
  country.ipv6_ranges.finish();

  AsnTable asn;
  asn.ipv4_ranges.push_back(v4("4.0.0.0"), v4("4.0.0.255"), AsnRef{64500});
  asn.ipv4_ranges.push_back(v4("5.0.0.0"), v4("5.0.0.255"), AsnRef{64501});
  asn.ipv4_ranges.finish();
  asn.ipv6_ranges.push_back(v6("2a01::"), v6("2a01:0:ffff:ffff:ffff:ffff:ffff:ffff"), AsnRef{64500});
  asn.ipv6_ranges.finish();

  IpTables tables;
  tables.country = std::move(country);
  tables.asn = std::move(asn);
  return tables;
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
