// What the window says about this system: true of Linux, with the allowlist's system programs
// found on the machine.
#include <gtest/gtest.h>

#include <fstream>

#include "../support/temp_dir.hpp"
#include "platform/system_texts.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;

// The literal is split after "\x7f" so that the hex escape does not swallow the following "E".
void make_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "\x7f" "ELF";
}

TEST(SystemTexts, AllowlistProgramsAreThoseInstalledEachOnceByItsRealPath) {
  test::TempDir root;
  // A merged-/usr system: /lib and /sbin lead into /usr, so two listed places name one file.
  make_file(root.path() / "usr/lib/systemd/systemd-resolved");
  make_file(root.path() / "usr/sbin/NetworkManager");
  make_file(root.path() / "usr/sbin/wpa_supplicant");
  make_file(root.path() / "usr/lib/apt/methods/https");
  // The link targets are relative, so they resolve inside the temporary root and not at the real
  // /usr.
  fs::create_directory_symlink("usr/lib", root.path() / "lib");
  fs::create_directory_symlink("usr/sbin", root.path() / "sbin");
  // A folder of a program's name is no program.
  fs::create_directories(root.path() / "usr/sbin/chronyd");

  // The expected paths are canonical, since the temporary folder may itself lie behind a symlink;
  // each program is expected once and in this order.
  const fs::path real = fs::canonical(root.path());
  const std::vector<std::string> expected = {(real / "usr/lib/systemd/systemd-resolved").string(),
                                             (real / "usr/sbin/NetworkManager").string(),
                                             (real / "usr/sbin/wpa_supplicant").string(),
                                             (real / "usr/lib/apt/methods/https").string()};
  // Reached through /lib or /sbin, a program has the same real path as through /usr, so it is
  // listed only once.
  EXPECT_EQ(system_texts(root.path()).allowlist_programs, expected);

  test::TempDir empty;
  // A root with none of the programs gives an empty list rather than an error.
  EXPECT_TRUE(system_texts(empty.path()).allowlist_programs.empty());
}

TEST(SystemTexts, NoTextClaimsWindowsOrItsTools) {
  test::TempDir empty;
  const SystemTexts texts = system_texts(empty.path());
  const FilterEngineTexts& filters = texts.filters;
  const ProgramFileTexts& programs = texts.programs;
  const LogonTaskTexts& logon_task = texts.logon_task;
  // Every user-visible text, even with no programs found, must be non-empty and free of each word
  // below.
  for (const std::string& text :
       {logon_task.setting, logon_task.setting_hover, logon_task.created, logon_task.removed,
        logon_task.create_failed, logon_task.remove_failed, logon_task.not_started, logon_task.create_returned,
        logon_task.remove_returned, texts.about_tagline, texts.open_folder_hover, texts.allowlist_intro,
        filters.filter_count, filters.status_prefix, filters.clear_button, filters.clear_hover, filters.pause_hover,
        filters.apply_hover, filters.clear_all_note, filters.leftover_found, programs.badge, programs.add_button,
        programs.block_hover, programs.block_folder_hover, programs.watch_hover, programs.watch_row_hover,
        programs.no_app_rules, programs.no_watch_entries, programs.dialog_filter.name}) {
    for (const char* word :
         {"Windows", "Explorer", "scheduled task", "HIGHEST", "elevate", "DNS, authentication", "WFP", "exe",
          "schtasks", "logon task"})
      EXPECT_EQ(text.find(word), std::string::npos) << word << " in: " << text;
    EXPECT_FALSE(text.empty());
  }
  // Besides leaving out Windows terms, the texts must name their Linux counterparts.
  EXPECT_NE(logon_task.setting_hover.find("autostart"), std::string::npos);
  EXPECT_NE(texts.allowlist_intro.find("name resolution, network manager, time sync, package manager"),
            std::string::npos);
}

}  // namespace
}  // namespace hm
