#pragma once
// Handing the current rules to the WFP worker: the rule set itself (`Apply`), and the
// application lists only the GUI thread can derive (`SetAppLists`), sent when they changed.
#include <cstdint>

#include "app/firewall_app.hpp"
#include "wfp/filter_inputs.hpp"

namespace hm {

// Every command to the worker goes through here. Once the program is closing for good nothing
// more is sent, so nothing can install filters again after the exit's removal. Keeps
// `apply_pending` (the engine may not reflect the rule set) up to date with what is sent.
void send_wfp_command(FirewallApp& app, WfpCommand command);

// Sends `Apply` with a copy of the rule set, the tables and the allowlist flag; never waits.
void request_apply(FirewallApp& app);

// The lists as they follow from the signer results, folder members and watch entries now.
AppLists derive_app_lists(const FirewallApp& app);

// Fingerprint of the lists, blind to ASCII letter case in paths.
std::uint64_t app_lists_fingerprint(const AppLists& lists);

// Sends `SetAppLists` when the derived lists differ from those sent last, and then gives the
// engines the new set of trusted executables.
void sync_app_lists(FirewallApp& app);

}  // namespace hm
