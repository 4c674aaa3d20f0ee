/*
 * Tests the signers.json format. save_signers writes every entry under its key in a layout
 * indented by two spaces, writing a Signed or Error status as a one-key object and the other
 * statuses as plain strings. load_signer_entries reads such a file back.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/temp_dir.hpp"
#include "platform/files.hpp"
#include "signer/signer_cache.hpp"

namespace hm {
namespace {

TEST(SaveSigners, WritesTheWholeFileInItsPrettyForm) {
  test::TempDir dir;
  ASSERT_TRUE(save_signers(dir.path(), {}));
  EXPECT_EQ(read_file(dir.path() / "signers.json").value(), "{\n  \"entries\": {}\n}");

  // These cover the edge values: a negative time, the largest 64-bit size and a publisher name
  // containing quotes are all written out and read back unchanged.
  const std::map<std::string, SignerInfo> entries = {
      {R"(c:\a.exe)", SignerInfo{SignerStatus::signed_by("Contoso \"Ltd\""), 1700000000, 42}},
      {R"(c:\b.exe)", SignerInfo{SignerStatus::unsigned_file(), 0, 0}},
      {R"(c:\c.exe)", SignerInfo{SignerStatus::invalid(), -1, 18446744073709551615u}},
      {"system", SignerInfo{SignerStatus::error("not a file"), 0, 0}},
  };
  ASSERT_TRUE(save_signers(dir.path(), entries));
  EXPECT_EQ(read_file(dir.path() / "signers.json").value(),
            R"({
  "entries": {
    "c:\\a.exe": {
      "status": {
        "Signed": "Contoso \"Ltd\""
      },
      "mtime": 1700000000,
      "size": 42
    },
    "c:\\b.exe": {
      "status": "Unsigned",
      "mtime": 0,
      "size": 0
    },
    "c:\\c.exe": {
      "status": "Invalid",
      "mtime": -1,
      "size": 18446744073709551615
    },
    "system": {
      "status": {
        "Error": "not a file"
      },
      "mtime": 0,
      "size": 0
    }
  }
})");
  EXPECT_EQ(load_signer_entries(dir.path()), entries);
}

TEST(LoadSignerEntries, KeysAreTakenAsWritten) {
  test::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.path() / "signers.json",
                                R"({"entries": {"C:/Odd/Key.EXE": {"status": "Unsigned", "mtime": 1, "size": 2}}})"));
  // Keys are not normalised on load, and a folder with no signers.json gives an empty map.
  EXPECT_EQ(load_signer_entries(dir.path()),
            (std::map<std::string, SignerInfo>{{"C:/Odd/Key.EXE", SignerInfo{SignerStatus::unsigned_file(), 1, 2}}}));
  EXPECT_TRUE(load_signer_entries(dir.path() / "nowhere").empty());
}

}  // namespace
}  // namespace hm
