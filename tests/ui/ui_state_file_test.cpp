// The GUI state file: records survive a round trip, and a state the file already holds is not
// written again (the loop saves every few seconds, also while the window sits hidden).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <imgui.h>

#include "../support/temp_dir.hpp"
#include "core/files.hpp"
#include "ui/shell/ui_state_file.hpp"

namespace hm {
namespace {

// A context that saves only through the file, as the GUI loop's does.
ImGuiContext* make_context() {
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  return context;
}

// The file's inode: an atomic write puts a new file in place.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(UiStateFile, KeepsRecordsAndWritesOnlyAChangedState) {
  test::TempDir dir;
  const auto path = dir.path() / "ui-state";
  ImGuiContext* context = make_context();
  {
    UiStateFile file(path);
    file.set_record("harrowmark_window", R"({"x":1,"y":2})");
    file.write_now();
    const ino_t first = inode_of(path);
    ASSERT_NE(first, 0u);
    file.write_now();
    EXPECT_EQ(inode_of(path), first);

    file.set_record("harrowmark_window", R"({"x":3,"y":4})");
    file.write_now();
    EXPECT_NE(inode_of(path), first);
  }
  ImGui::DestroyContext(context);

  // Read back at the next start, the same state is not written again.
  context = make_context();
  {
    UiStateFile file(path);
    EXPECT_EQ(file.records().at("harrowmark_window"), R"({"x":3,"y":4})");
    const ino_t before = inode_of(path);
    file.write_now();
    EXPECT_EQ(inode_of(path), before);
  }
  ImGui::DestroyContext(context);
}

}  // namespace
}  // namespace hm
