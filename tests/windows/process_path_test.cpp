#include "platform/process_path.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/path_text.hpp"
#include "core/text.hpp"
#include "platform/windows/module_file_name.hpp"

namespace hm {
namespace {

// A fake GetModuleFileNameW for a module at `fake_path`: cuts the path to the buffer as the
// real one does, and records the sizes it was given.
std::wstring fake_path;
std::vector<std::uint32_t> sizes_asked;
bool fail_call = false;

std::uint32_t fake_module_file_name(wchar_t* buffer, std::uint32_t size) {
  sizes_asked.push_back(size);
  if (fail_call) return 0;
  if (fake_path.size() < size) {
    std::wmemcpy(buffer, fake_path.c_str(), fake_path.size() + 1);
    return static_cast<std::uint32_t>(fake_path.size());
  }
  std::wmemcpy(buffer, fake_path.c_str(), size - 1);
  buffer[size - 1] = L'\0';
  return size;
}

TEST(WindowsProcessPath, TheBufferGrowsUntilThePathFits) {
  struct Case {
    std::size_t length;
    bool failing;
    std::vector<std::uint32_t> sizes;
    bool found;
  };
  const std::vector<Case> cases = {
      {20, false, {260}, true},
      {259, false, {260}, true},
      {260, false, {260, 520}, true},  // a path that fills the buffer whole may have been cut
      {1000, false, {260, 520, 1040}, true},
      {32'767, false, {260, 520, 1040, 2080, 4160, 8320, 16640, 33280}, true},
      {40'000, false, {260, 520, 1040, 2080, 4160, 8320, 16640, 33280}, false},  // longer than any path
      {20, true, {260}, false},
  };
  for (const auto& c : cases) {
    fake_path = L"C:\\" + std::wstring(c.length - 7, L'a') + L".exe";
    sizes_asked.clear();
    fail_call = c.failing;
    auto name = module_file_name(fake_module_file_name);
    EXPECT_EQ(sizes_asked, c.sizes) << c.length;
    EXPECT_EQ(name.has_value(), c.found) << c.length;
    if (name) {
      EXPECT_EQ(*name, fake_path) << c.length;
    }
  }
}

TEST(WindowsProcessPath, NamesThisTestProgram) {
  auto path = current_executable_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute()) << path_utf8(*path);
  EXPECT_TRUE(std::filesystem::is_regular_file(*path)) << path_utf8(*path);
  EXPECT_TRUE(ascii_lower(path_utf8(path->filename())).ends_with(".exe")) << path_utf8(*path);
}

}  // namespace
}  // namespace hm
