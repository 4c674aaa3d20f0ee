// The logon task kept as a desktop entry in the XDG autostart folder, and the Task Scheduler
// arguments a Windows build passes to "schtasks" (its definition file: tests/windows).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>

#include "platform/files.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "platform/logon_task.hpp"
#include "../support/temp_dir.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;

// Create names the task after /TN and the definition file after /XML. Delete needs only the name.
// Both end with /F.
TEST(SchtasksArguments, CreateReadsTheDefinitionFileAndDeleteNamesTheTask) {
  EXPECT_EQ(schtasks_create_arguments("Harrowmark", "C:\\Program Files\\Harrowmark\\task.xml"),
            (std::vector<std::string>{"/Create", "/TN", "Harrowmark", "/XML", "C:\\Program Files\\Harrowmark\\task.xml",
                                      "/F"}));
  EXPECT_EQ(schtasks_delete_arguments("Harrowmark"), (std::vector<std::string>{"/Delete", "/TN", "Harrowmark", "/F"}));
}

// The cases are shared by the string test and the GLib read-back test, so both layers are checked
// on the same paths.
struct ExecCase {
  const char* path;
  const char* exec;  // the value of the Exec key as written in the file
};

// A path with a space or a special character is double-quoted. Inside the quotes, a backslash is
// put before ", $, ` and \. Every backslash is then doubled again for the key file's own escaping,
// so one backslash in the path becomes four. A "%" is doubled even without quoting. A newline or a
// tab becomes \n or \t. Plain UTF-8 is left as it is.
const ExecCase EXEC_CASES[] = {
    {"/opt/harrowmark/harrowmark", "/opt/harrowmark/harrowmark --minimized"},
    {"/home/a b/harrowmark", "\"/home/a b/harrowmark\" --minimized"},
    {"/tmp/it's \"q\" $HOME/harrowmark", "\"/tmp/it's \\\\\"q\\\\\" \\\\$HOME/harrowmark\" --minimized"},
    {"/tmp/back\\slash/harrowmark", "\"/tmp/back\\\\\\\\slash/harrowmark\" --minimized"},
    {"/tmp/tick`x/harrowmark", "\"/tmp/tick\\\\`x/harrowmark\" --minimized"},
    {"/tmp/100%/harrowmark", "/tmp/100%%/harrowmark --minimized"},
    {"/tmp/line\nbreak/harrowmark", "\"/tmp/line\\nbreak/harrowmark\" --minimized"},
    {"/tmp/tab\there/harrowmark", "\"/tmp/tab\\there/harrowmark\" --minimized"},
    {"/tmp/ünï/harrowmark", "/tmp/ünï/harrowmark --minimized"},
};

TEST(DesktopExec, EachPathIsQuotedAndEscapedByTheDesktopEntryRules) {
  for (const ExecCase& c : EXEC_CASES) {
    auto exec = desktop_exec_value(c.path, {"--minimized"});
    ASSERT_TRUE(exec) << c.path;
    EXPECT_EQ(*exec, c.exec) << c.path;
  }
}

// Bytes that are not UTF-8 (0xFF 0xFE) and the control characters BEL and DEL are refused. The
// error names the desktop entry.
TEST(DesktopExec, TextADesktopEntryCannotHoldIsRefused) {
  for (const char* path : {"/tmp/\xff\xfe/harrowmark", "/tmp/bell\x07/harrowmark", "/tmp/del\x7f/harrowmark"}) {
    auto exec = desktop_exec_value(path, {"--minimized"});
    ASSERT_FALSE(exec) << path;
    EXPECT_NE(exec.error().find("desktop entry"), std::string::npos) << exec.error();
  }
}

// The arguments a desktop reads back from an entry, as GLib's key file and shell-word rules
// give them; each on a line, hex-encoded.
std::vector<std::string> glib_argv(const fs::path& entry) {
  // GLib's key file undoes the key-file escapes when Exec is read. The script then turns "%%" back
  // into "%" and splits the words as a shell would. Hex output keeps the newlines and tabs inside
  // arguments intact through the line-by-line read below.
  const std::string script =
      "import sys\n"
      "from gi.repository import GLib\n"
      "kf = GLib.KeyFile()\n"
      "kf.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)\n"
      "ok, argv = GLib.shell_parse_argv(kf.get_string('Desktop Entry', 'Exec').replace('%%', '%'))\n"
      "for a in argv: print(a.encode().hex())\n";
  // The script and the entry path go through the environment and are expanded in double quotes, so
  // each reaches python3 as one word and the shell does not interpret its characters.
  const std::string command = "/usr/bin/python3 -c \"$HM_SCRIPT\" \"$HM_ENTRY\"";
  ::setenv("HM_SCRIPT", script.c_str(), 1);
  ::setenv("HM_ENTRY", entry.c_str(), 1);
  std::vector<std::string> argv;
  FILE* out = ::popen(command.c_str(), "r");
  // If python3 cannot be started, the result is empty, and the comparison in the test fails.
  if (!out) return argv;
  char line[4096];
  while (std::fgets(line, sizeof line, out)) {
    std::string hex(line);
    while (!hex.empty() && hex.back() == '\n') hex.pop_back();
    std::string bytes;
    // Each pair of hex digits becomes one byte; an odd digit left at the end is skipped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    argv.push_back(bytes);
  }
  ::pclose(out);
  return argv;
}

// A round trip through GLib must give back exactly the path and its option, which shows that the
// quoting and the key-file escaping undo each other.
TEST(XdgAutostart, ADesktopReadsBackTheExecutableAndItsOption) {
  test::TempDir dir;
  XdgAutostartScheduler scheduler(dir.path() / "autostart");
  for (const ExecCase& c : EXEC_CASES) {
    ASSERT_EQ(scheduler.create({"Harrowmark", c.path, {"--minimized"}}), 0);
    EXPECT_EQ(glib_argv(*scheduler.entry_path("Harrowmark")), (std::vector<std::string>{c.path, "--minimized"}))
        << c.path;
  }
}

// The entry is named after the task name in lower case plus ".desktop". The missing "config"
// folder is made, the second create overwrites the first whole, and one file in the folder shows
// that nothing temporary is left.
TEST(XdgAutostart, CreateWritesTheWholeEntryAndReplacesAnEarlierOne) {
  test::TempDir dir;
  XdgAutostartScheduler scheduler(dir.path() / "config" / "autostart");
  EXPECT_EQ(scheduler.entry_path("Harrowmark"), dir.path() / "config" / "autostart" / "harrowmark.desktop");
  ASSERT_EQ(scheduler.create({"Harrowmark", "/old/harrowmark", {"--minimized"}}), 0);
  ASSERT_EQ(scheduler.create({"Harrowmark", "/opt/h m/harrowmark", {"--minimized"}}), 0);
  EXPECT_EQ(read_file(*scheduler.entry_path("Harrowmark")).value_or(""),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Harrowmark\n"
            "Exec=\"/opt/h m/harrowmark\" --minimized\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "config" / "autostart"), fs::directory_iterator()), 1);
}

// A second remove of the same entry gives 1, the value used for a missing task, rather than 0.
TEST(XdgAutostart, RemoveReportsAMissingEntryAsTheSchedulerReportsAMissingTask) {
  test::TempDir dir;
  XdgAutostartScheduler scheduler(dir.path());
  ASSERT_EQ(scheduler.create({"Harrowmark", "/opt/harrowmark", {"--minimized"}}), 0);
  EXPECT_EQ(scheduler.remove("Harrowmark"), 0);
  EXPECT_FALSE(fs::exists(dir.path() / "harrowmark.desktop"));
  EXPECT_EQ(scheduler.remove("Harrowmark"), 1);
}

// Three failures are checked: the folder cannot be made under a regular file, an entry path that
// is a non-empty folder cannot be removed, and a scheduler with no folder fails both create and
// remove.
TEST(XdgAutostart, FailuresCarryTheSystemsReason) {
  test::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  XdgAutostartScheduler under_a_file(dir.path() / "file" / "autostart");
  auto created = under_a_file.create({"Harrowmark", "/opt/harrowmark", {"--minimized"}});
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().find("autostart"), std::string::npos) << created.error();

  fs::create_directories(dir.path() / "autostart" / "harrowmark.desktop" / "inside");
  XdgAutostartScheduler entry_is_a_folder(dir.path() / "autostart");
  EXPECT_FALSE(entry_is_a_folder.remove("Harrowmark"));

  XdgAutostartScheduler nowhere(std::nullopt);
  EXPECT_FALSE(nowhere.create({"Harrowmark", "/opt/harrowmark", {"--minimized"}}));
  EXPECT_FALSE(nowhere.remove("Harrowmark"));
}

// XDG_CONFIG_HOME is used only when it is absolute; a relative value falls back to HOME/.config.
// With neither variable set, there is no folder.
TEST(XdgAutostart, TheFolderComesFromXdgConfigHomeElseHome) {
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(xdg_autostart_dir(), fs::path("/cfg/autostart"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(xdg_autostart_dir(), fs::path("/home/u/.config/autostart"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(xdg_autostart_dir(), fs::path("/home/u/.config/autostart"));
  ::unsetenv("HOME");
  EXPECT_EQ(xdg_autostart_dir(), std::nullopt);
}

}  // namespace
}  // namespace hm
