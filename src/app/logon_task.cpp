/*
 * Creates or removes the "Start with Windows" logon task through the platform's scheduler. The
 * stored setting changes only when the scheduler reports success, and every path ends by writing
 * the status line. scheduler_error judges outcomes: creating accepts only exit code 0, while
 * removing also accepts 1. A system without a scheduler is handled like a call that never started.
 */
#include "app/logon_task.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace hm {

namespace {

constexpr std::string_view NO_SCHEDULER = "no logon task service on this system";

// The failure of a scheduler call as its error text; nothing when the exit code is from 0 to
// `highest_success_code`. A negative code is a large unsigned one on Windows: a failure.
std::optional<std::string> scheduler_error(const LogonTaskTexts& texts, const LogonTaskOutcome& outcome,
                                           int highest_success_code, const std::string& returned) {
  // An outcome holding an error means the call did not run; its text fills the not_started
  // pattern.
  if (!outcome) return fmt::format(fmt::runtime(texts.not_started), outcome.error());
  // Exit code -1 fails both calls; exit code 1 fails a create but passes a remove.
  if (*outcome < 0 || *outcome > highest_success_code) return fmt::format(fmt::runtime(returned), *outcome);
  return std::nullopt;
}

void store_start_with_windows(FirewallApp& app, bool value) {
  // update_config applies the change to the shared settings store.
  update_config(*app.settings, [&](Config& config) { config.start_with_windows = value; });
}

void create_logon_task(FirewallApp& app) {
  const std::optional<std::filesystem::path> exe = app.platform.executable_path();
  // Without the running executable's path there is nothing for the task to start, so the scheduler
  // is not called and the setting stays.
  if (!exe) {
    app.status_line = "current_exe failed: the path of the running executable is not available";
    return;
  }
  const LogonTask task{std::string(LOGON_TASK_NAME), *exe, {std::string(LOGON_TASK_ARGUMENT)}};
  // With no scheduler, an error outcome stands in for the call, so the "not started" text reports
  // it.
  const LogonTaskOutcome outcome =
      app.platform.logon_task ? app.platform.logon_task->create(task) : std::unexpected(std::string(NO_SCHEDULER));
  const LogonTaskTexts& texts = app.platform.texts.logon_task;
  if (auto error = scheduler_error(texts, outcome, 0, texts.create_returned)) {
    app.status_line = fmt::format(fmt::runtime(texts.create_failed), *error);
    return;
  }
  // Reached only when the scheduler accepted the task, so a failed call leaves the stored setting
  // as it was.
  store_start_with_windows(app, true);
  app.status_line = texts.created;
}

void remove_logon_task(FirewallApp& app) {
  const LogonTaskOutcome outcome = app.platform.logon_task ? app.platform.logon_task->remove(LOGON_TASK_NAME)
                                                           : std::unexpected(std::string(NO_SCHEDULER));
  // 1: there was no such task, which is what was asked for.
  const LogonTaskTexts& texts = app.platform.texts.logon_task;
  if (auto error = scheduler_error(texts, outcome, 1, texts.remove_returned)) {
    app.status_line = fmt::format(fmt::runtime(texts.remove_failed), *error);
    return;
  }
  // An exit code of 1, meaning the task was already absent, also clears the setting.
  store_start_with_windows(app, false);
  app.status_line = texts.removed;
}

}  // namespace

void set_logon_task(FirewallApp& app, bool start_with_windows) {
  if (start_with_windows)
    create_logon_task(app);
  else
    remove_logon_task(app);
}

}  // namespace hm
