// The logon task as the frame carries it out: the scheduler's outcomes become the status line in
// the system's words, and the setting changes only after a success.
#include <gtest/gtest.h>

#include "../support/app_fixture.hpp"
#include "../support/scripted_scheduler.hpp"
#include "../support/temp_dir.hpp"
#include "app/logon_task.hpp"
#include "platform/system_texts.hpp"

namespace hm {
namespace {

// Every set_logon_task call in these tests reaches the scripted scheduler, and the program's own
// path is fixed. Each case sets scheduler->outcome first, then reads the status line and the
// stored setting.
class LogonTaskAction : public test::AppFixture {
 protected:
  LogonTaskAction() {
    // The fixture and the app share the one scheduler, so a test can script its outcome and read
    // what it was asked to do.
    app.platform.logon_task = scheduler;
    app.platform.executable_path = [] { return std::filesystem::path("/opt/my apps/harrowmark"); };
  }
  // Reads config.json back from the fixture's directory, so the check sees what was written to
  // disk, not only the setting held in memory.
  bool stored() const { return load_config(dir.path() / "config.json").start_with_windows; }
  std::shared_ptr<test::ScriptedScheduler> scheduler = std::make_shared<test::ScriptedScheduler>();
};

TEST_F(LogonTaskAction, OutcomesBecomeTheStatusLineAndOnlySuccessStoresTheValue) {
  struct Case {
    bool start, stored_before;
    LogonTaskOutcome outcome;
    const char* status;
    bool stored_after;
  };
  // An outcome is either an exit code or std::unexpected carrying a launch error. For install,
  // only code 0 counts as success. For removal, 0 and 1 both read as removed, code 2 fails, and a
  // failed removal leaves the stored value true.
  const Case cases[] = {
      {true, false, 0, "Scheduled logon task created", true},
      {true, true, 0, "Scheduled logon task created", true},  // again: the task is replaced
      {true, false, 1, "schtasks install failed: schtasks /Create returned code 1", false},
      {true, false, -2147467259, "schtasks install failed: schtasks /Create returned code -2147467259", false},
      {true, false, std::unexpected("No such file or directory"),
       "schtasks install failed: schtasks failed to launch: No such file or directory", false},
      {false, true, 0, "Scheduled logon task removed", false},
      {false, true, 1, "Scheduled logon task removed", false},  // there was no task
      {false, true, 2, "schtasks remove failed: schtasks /Delete returned code 2", true},
      {false, true, std::unexpected("Permission denied"),
       "schtasks remove failed: schtasks failed to launch: Permission denied", true},
  };
  for (const Case& c : cases) {
    // The cases share one config, so each case sets the stored value it starts from, and the last
    // case's result cannot carry over.
    update_config(*app.settings, [&](Config& config) { config.start_with_windows = c.stored_before; });
    scheduler->outcome = c.outcome;
    set_logon_task(app, c.start);
    EXPECT_EQ(app.status_line, c.status);
    EXPECT_EQ(stored(), c.stored_after) << c.status;
  }
}

#ifndef _WIN32
// Where the task is a desktop autostart entry, the texts name the entry, never the Windows tool.
TEST_F(LogonTaskAction, OnLinuxTheOutcomesNameTheAutostartEntry) {
  test::TempDir system_root;
  app.platform.texts = system_texts(system_root.path());
  struct Case {
    bool start;
    LogonTaskOutcome outcome;
    const char* status;
  };
  const Case cases[] = {
      {true, 0, "Autostart entry created"},
      {true, std::unexpected("/home/someone/.config/autostart: Permission denied"),
       "Autostart entry failed: /home/someone/.config/autostart: Permission denied"},
      {true, 3, "Autostart entry failed: returned code 3"},
      {false, 0, "Autostart entry removed"},
      {false, 1, "Autostart entry removed"},
      {false, std::unexpected("/home/someone/.config/autostart/harrowmark.desktop: Permission denied"),
       "Autostart entry removal failed: /home/someone/.config/autostart/harrowmark.desktop: Permission denied"},
  };
  for (const Case& c : cases) {
    scheduler->outcome = c.outcome;
    set_logon_task(app, c.start);
    EXPECT_EQ(app.status_line, c.status);
  }
}
#endif

// With no path for its own executable, set_logon_task stops before asking the scheduler, and the
// setting stays false.
TEST_F(LogonTaskAction, WithoutItsOwnPathNothingIsScheduled) {
  app.platform.executable_path = [] { return std::optional<std::filesystem::path>(); };
  set_logon_task(app, true);
  EXPECT_TRUE(scheduler->created.empty());
  EXPECT_TRUE(app.status_line.starts_with("current_exe failed: "));
  EXPECT_FALSE(config_snapshot(*app.settings).start_with_windows);
}

}  // namespace
}  // namespace hm
