#include "wfp/missing_programs.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/path_text.hpp"
#include "platform/wfp_engine.hpp"

namespace hm {
namespace {

// Files come and go by the test's word.
class PresentFiles final : public FileSystem {
 public:
  std::set<std::string, std::less<>> present;
  bool is_directory(std::string_view) const override { return false; }
  bool list_directory(std::string_view, const std::function<bool(const DirEntry&)>&) const override { return false; }
  bool is_missing(std::string_view path) const override { return !present.contains(path); }
  std::string child_path(std::string_view folder, std::string_view name) const override {
    return std::string(folder) + "/" + std::string(name);
  }
};

// An absolute path on the system the test runs on.
std::string absolute(const std::string& name) {
  return path_utf8(std::filesystem::temp_directory_path() / name);
}

TEST(MissingPrograms, OnlyAbsolutePathsWithNoFileAreAwaited) {
  const std::unordered_map<std::string, std::uint32_t> left_out = {
      {absolute("b.exe"), wfp_code::file_not_found},
      {absolute("gone/a.exe"), wfp_code::path_not_found},
      {absolute("c.exe"), 0x80070002},
      {absolute("locked.exe"), wfp_code::access_denied},
      {"(no owner)", wfp_code::file_not_found},
      {"System", wfp_code::path_not_found},
  };
  EXPECT_EQ(missing_program_paths(left_out),
            (std::vector<std::string>{absolute("b.exe"), absolute("c.exe"), absolute("gone/a.exe")}));
}

TEST(MissingPrograms, AProgramThatComesCountsOnceAndAgainOnlyAfterItWent) {
  const std::string late = absolute("late.exe"), other = absolute("other.exe");
  PresentFiles files;
  MissingPrograms awaited;
  EXPECT_TRUE(awaited.empty());
  awaited.left_out({late, other});
  EXPECT_FALSE(awaited.any_appeared(files));
  files.present.insert(late);
  EXPECT_TRUE(awaited.any_appeared(files));
  EXPECT_FALSE(awaited.any_appeared(files)) << "a program that is there does not come again";

  // The apply that followed had its id, not the other's.
  awaited.left_out({other});
  EXPECT_FALSE(awaited.any_appeared(files));
  files.present.insert(other);
  EXPECT_TRUE(awaited.any_appeared(files));

  // The engine still finds no file where the file system shows one: no apply again until it has
  // gone and come back.
  awaited.left_out({other});
  EXPECT_FALSE(awaited.any_appeared(files));
  files.present.erase(other);
  EXPECT_FALSE(awaited.any_appeared(files));
  files.present.insert(other);
  EXPECT_TRUE(awaited.any_appeared(files));

  // A file that came between the engine's look and the apply's end is one that came.
  awaited.left_out({});
  EXPECT_TRUE(awaited.empty());
  awaited.left_out({late});
  EXPECT_TRUE(awaited.any_appeared(files));
}

}  // namespace
}  // namespace hm
