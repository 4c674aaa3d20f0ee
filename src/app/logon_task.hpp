#pragma once
// The logon task that starts the program hidden at every logon ("Start with Windows"; each
// system names it in its own words). The setting records the last change that succeeded; the
// status line tells how it went.
#include <string_view>

#include "app/firewall_app.hpp"

namespace hm {

inline constexpr std::string_view LOGON_TASK_NAME = "Harrowmark";
inline constexpr std::string_view LOGON_TASK_ARGUMENT = "--minimized";

// Creates the task (true) or deletes it (false); on success `start_with_windows` takes the
// value and config.json is written. Waits for the scheduler.
void set_logon_task(FirewallApp& app, bool start_with_windows);

}  // namespace hm
