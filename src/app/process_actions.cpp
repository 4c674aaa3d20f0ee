/*
 * Carries out the Processes tab's pin and allow buttons. Pinning touches only the focus
 * executable, while allowing edits the saved rules and requests that they be applied.
 */
#include "app/process_actions.hpp"

#include "app/app_lists.hpp"
#include "app/process_groups.hpp"
#include "core/text.hpp"

namespace hm {

void toggle_pin(FirewallApp& app, const std::string& exe_path) {
  // The same path in any ASCII case unpins; any other path replaces the pin.
  if (app.pinned_exe && ascii_iequals(*app.pinned_exe, exe_path)) {
    app.pinned_exe.reset();
  } else {
    app.pinned_exe = exe_path;
  }
}

void allow_app(FirewallApp& app, const std::string& exe_path) {
  update_blocklist(*app.settings, [&](Blocklist& rules) {
    // The allowed check keeps a path from being listed twice.
    if (!process_rule_state(rules, exe_path).allowed) rules.allowed_apps.push_back(exe_path);
  });
  request_apply(app);
}

}  // namespace hm
