// "Start with Windows" as the frame carries it out: the scheduler's outcomes become the
// status line, and the setting changes only after a success.
#include <gtest/gtest.h>

#include "../support/app_fixture.hpp"
#include "../support/scripted_scheduler.hpp"
#include "app/logon_task.hpp"

namespace hm {
namespace {

class LogonTaskAction : public test::AppFixture {
 protected:
  LogonTaskAction() {
    app.platform.logon_task = scheduler;
    app.platform.executable_path = [] { return std::filesystem::path("/opt/my apps/harrowmark"); };
  }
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
    update_config(*app.settings, [&](Config& config) { config.start_with_windows = c.stored_before; });
    scheduler->outcome = c.outcome;
    set_logon_task(app, c.start);
    EXPECT_EQ(app.status_line, c.status);
    EXPECT_EQ(stored(), c.stored_after) << c.status;
  }
}

TEST_F(LogonTaskAction, WithoutItsOwnPathNothingIsScheduled) {
  app.platform.executable_path = [] { return std::optional<std::filesystem::path>(); };
  set_logon_task(app, true);
  EXPECT_TRUE(scheduler->created.empty());
  EXPECT_TRUE(app.status_line.starts_with("current_exe failed: "));
  EXPECT_FALSE(config_snapshot(*app.settings).start_with_windows);
}

}  // namespace
}  // namespace hm
