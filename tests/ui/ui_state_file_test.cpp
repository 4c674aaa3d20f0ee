// The GUI state file: records survive a round trip, and a state the file already holds is not
// written again (the loop saves every few seconds, also while the window sits hidden).
#include <gtest/gtest.h>
#include <imgui.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "../support/temp_dir.hpp"
#include "platform/files.hpp"
#include "ui/shell/ui_state_file.hpp"

namespace hm {
namespace {

// A context that saves only through the file, as the GUI loop's does.
ImGuiContext* make_context() {
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  return context;
}

// Text put in the file behind the program's back: still there after a save, it shows the save
// wrote nothing.
constexpr std::string_view UNTOUCHED = "untouched";

void mark_untouched(const std::filesystem::path& path) { std::ofstream(path, std::ios::binary) << UNTOUCHED; }

bool untouched(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {}) == UNTOUCHED;
}

TEST(UiStateFile, KeepsRecordsAndWritesOnlyAChangedState) {
  test::TempDir dir;
  const auto path = dir.path() / "ui-state";
  ImGuiContext* context = make_context();
  {
    UiStateFile file(path);
    file.set_record("harrowmark_window", R"({"x":1,"y":2})");
    file.write_now();
    ASSERT_FALSE(untouched(path));
    mark_untouched(path);
    file.write_now();
    EXPECT_TRUE(untouched(path));

    file.set_record("harrowmark_window", R"({"x":3,"y":4})");
    file.write_now();
    EXPECT_FALSE(untouched(path));
  }
  ImGui::DestroyContext(context);

  // Read back at the next start, the same state is not written again.
  context = make_context();
  {
    UiStateFile file(path);
    EXPECT_EQ(file.records().at("harrowmark_window"), R"({"x":3,"y":4})");
    mark_untouched(path);
    file.write_now();
    EXPECT_TRUE(untouched(path));
  }
  ImGui::DestroyContext(context);
}

}  // namespace
}  // namespace hm
