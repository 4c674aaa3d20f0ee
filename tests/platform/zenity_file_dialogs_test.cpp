// The file dialogs through zenity, run for real against a stand-in program: the arguments each
// kind of dialog is given and how its answer is read.
#include <gtest/gtest.h>

#include "../support/stand_in_zenity.hpp"
#include "platform/linux/posix_process_launcher.hpp"
#include "platform/linux/zenity_file_dialogs.hpp"

namespace hm {
namespace {

class ZenityDialogs : public ::testing::Test {
 protected:
  test::StandInZenity zenity;
  ZenityFileDialogs dialogs{std::make_shared<PosixProcessLauncher>(zenity.folder())};
};

TEST_F(ZenityDialogs, EachKindOfDialogGetsItsArguments) {
  struct Case {
    FileDialogRequest request;
    std::string args;
  };
  // Arguments are recorded one per line; a filter is written as "name | *.extension".
  const Case cases[] = {
      {{FileDialogKind::Open, {{"blocklist", "json"}}, ""}, "--file-selection\n--file-filter=blocklist | *.json\n"},
      {{FileDialogKind::Save, {{"blocklist", "json"}}, "blocklist-20260528.json"},
       "--file-selection\n--save\n--confirm-overwrite\n--filename=blocklist-20260528.json\n"
       "--file-filter=blocklist | *.json\n"},
      // A filter without an extension offers every file.
      {{FileDialogKind::Open, {{"All files", ""}}, ""}, "--file-selection\n--file-filter=All files | *\n"},
      {{FileDialogKind::Folder, {}, ""}, "--file-selection\n--directory\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(dialogs.show(c.request).has_value());
    EXPECT_EQ(zenity.args(), c.args);
  }
}

TEST_F(ZenityDialogs, TheAnswerIsTheChosenPathOrNothingWhenCancelled) {
  // On exit code 0, the trailing newline is stripped from the output and the rest, spaces and
  // non-ASCII included, is the path.
  zenity.answer(0, "/home/u/my files/ünï.json\n");
  EXPECT_EQ(dialogs.show({}).value(), "/home/u/my files/ünï.json");
  // Exit code 1, and exit code 0 with empty output, both count as a cancel (nullopt); any other
  // code, such as 5, is an error.
  zenity.answer(1, "");
  EXPECT_EQ(dialogs.show({}).value(), std::nullopt);
  zenity.answer(0, "");
  EXPECT_EQ(dialogs.show({}).value(), std::nullopt);
  zenity.answer(5, "");
  EXPECT_EQ(dialogs.show({}).error(), "file dialog: zenity returned code 5");
}

TEST(ZenityMissing, IsAnErrorNotACancel) {
  // When the program cannot be found, `show` gives an error instead of the nullopt of a cancel.
  ZenityFileDialogs dialogs{std::make_shared<PosixProcessLauncher>("/nonexistent-folder")};
  EXPECT_EQ(dialogs.show({}).error(), "file dialog: zenity not found on the program search path");
}

}  // namespace
}  // namespace hm
