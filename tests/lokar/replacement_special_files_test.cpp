// Replacement tables that are not plain files of a sensible size (a FIFO, a link to /dev/zero, a
// huge file) are unreadable: the built-in copies are used, found at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "../support/fifo_unblocker.hpp"
#include "../support/temp_dir.hpp"
#include "lokar/ip_tables.hpp"
#include "../support/table_bytes.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;
using test::FifoUnblocker;
using test::ip;
using test::make_fifo;
using test::TempDir;

// The built-in tables answer these; the replacements below could not.
void expect_builtin_answers(const IpTables& t) {
  auto country = lookup_country(t, ip("1.0.0.1"));
  ASSERT_TRUE(country);
  EXPECT_EQ(std::string(country->data(), 2), "AU");
  auto asn = lookup_asn(t, ip("8.8.8.8"));
  ASSERT_TRUE(asn);
  EXPECT_EQ(asn->asn, 15169u);
}

TEST(ReplacementTableFiles, AFifoIsUnreadableAndNeverWaitedOn) {
  TempDir data;
  fs::create_directories(data.path() / "lokar");
  ASSERT_TRUE(make_fifo(data.path() / "lokar" / "dbip-country.bin"));
  ASSERT_TRUE(make_fifo(data.path() / "lokar" / "dbip-asn.bin"));
  FifoUnblocker unblock_country(data.path() / "lokar" / "dbip-country.bin");
  FifoUnblocker unblock_asn(data.path() / "lokar" / "dbip-asn.bin");
  IpTables t = load_ip_tables(data.path());
  unblock_country.finish();
  unblock_asn.finish();
  EXPECT_FALSE(unblock_country.released()) << "the country table waited for a writer";
  EXPECT_FALSE(unblock_asn.released()) << "the ASN table waited for a writer";
  expect_builtin_answers(t);
}

TEST(ReplacementTableFiles, LinksToAnEndlessDeviceAreUnreadable) {
  TempDir data;
  fs::create_directories(data.path() / "lokar");
  fs::create_symlink("/dev/zero", data.path() / "lokar" / "dbip-country.bin");
  fs::create_symlink("/dev/zero", data.path() / "lokar" / "dbip-asn.bin");
  const auto start = std::chrono::steady_clock::now();
  IpTables t = load_ip_tables(data.path());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  expect_builtin_answers(t);
}

TEST(ReplacementTableFiles, AHugeFileIsNotRead) {
  TempDir data;
  fs::create_directories(data.path() / "lokar");
  // A valid table of one range, followed by 16 GiB of zero bytes (sparse): bytes after the
  // records are allowed, but no real table comes near that size.
  test::TableBytes table;
  table.header("LKXB", "x", 1, 0).u32(0).u32(0xFFFFFFFF).raw("XX");
  const fs::path path = data.path() / "lokar" / "dbip-country.bin";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(table.bytes.data(), 1, table.bytes.size(), f);
    std::fclose(f);
  }
  fs::resize_file(path, std::uintmax_t{16} << 30);
  const auto start = std::chrono::steady_clock::now();
  IpTables t = load_ip_tables(data.path());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  expect_builtin_answers(t);
}

}  // namespace
}  // namespace hm
