#pragma once
// The WFP worker: the one thread that changes the installed filters while the program runs.
// The GUI talks to it through one queue of commands and reads its state from `WfpStatus`.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "platform/file_system.hpp"
#include "platform/wfp_engine.hpp"
#include "wfp/drop_events.hpp"
#include "wfp/filter_build.hpp"
#include "wfp/filter_inputs.hpp"
#include "wfp/wfp_error.hpp"
#include "wfp/wfp_status.hpp"

namespace hm {

struct WfpCommand {
  // Store a copy of the rule set and install it (only stored while paused).
  using Apply = RuleSet;
  // Replace the alert blocks; re-apply when running with a stored rule set.
  struct SetAlertBlocks {
    std::vector<AlertBlock> blocks;
  };
  // Replace the application lists; re-apply as SetAlertBlocks.
  struct SetAppLists {
    AppLists lists;
  };
  // Remove the program's filters; everything stored is kept for the next apply.
  struct Clear {};
  // Set `paused`, then remove as Clear.
  struct Pause {};
  // Clear `paused`; re-apply when a rule set is stored.
  struct Resume {};

  std::variant<Apply, SetAlertBlocks, SetAppLists, Clear, Pause, Resume> command;
};

// What the GUI holds of the worker.
struct WfpHandle {
  Sender<WfpCommand> commands;
  Receiver<BlockEvent> events;
  std::shared_ptr<WfpStatus> status;
};

// How often the worker looks at an engine that filters for real while it holds rules to apply:
// whether it opens yet, or whether its session is still there.
inline constexpr std::chrono::milliseconds ENGINE_CHECK_INTERVAL{3000};

struct WfpWorkerSetup {
  std::shared_ptr<WfpEngineApi> api;  // null on a platform without WFP
  std::shared_ptr<const FileSystem> fs;  // answers whether a rule names a folder; never null
  std::filesystem::path log_path;  // wfp-diag.log in the data folder
  bool persistent = false;        // the settings' persistent_rules at start
  // The system's engine, not the stand-in: its status's not-filtering text is the worker's to
  // keep, and an engine that is not there yet is looked for again.
  bool real_engine = false;
  std::chrono::milliseconds engine_check = ENGINE_CHECK_INTERVAL;
};

// Why the engine does not filter: "no rights to filter", "the filtering engine did not open:
// {}" with the error, or "the filtering engine went away (0x000006BA)" when the session was
// lost under the worker; the engine's own words for the status instead, where `api` has them.
std::string engine_unavailable_text(const WfpError& error, const WfpEngineApi* api = nullptr);

// The thread body. Handles each command completely, in order, never merging or skipping one
// (once `stop_installing` was called on the status, an apply installs nothing);
// returns once every command sender is gone, closing the engine session without deleting any
// filter (dynamic ones vanish with the session, persistent ones stay).
//
// With the real engine, a firewall must not stay open because its engine came late or went
// away for a while: while a rule set is stored, blocking is not paused and the last command
// asked for filters, the worker tries the engine again every `engine_check` when an apply could
// not reach it (for any reason but access denied: that does not pass by itself), and checks
// that an open session is still there (setting the net-event option again, which changes
// nothing); once the engine answers, the rules are applied again. Until an apply commits, the
// status says the program is not filtering and why. A session whose check fails is given up at
// once only when the engine reports it lost (its server gone, or its handle unknown); otherwise
// it may still hold the filters, and it is closed only after a new session has applied them, so
// that the machine is never left unfiltered in between (in persistent mode the filters outlive
// either session anyway).
void run_wfp_worker(Receiver<WfpCommand> commands, Sender<BlockEvent> events, std::shared_ptr<WfpStatus> status,
                    WfpWorkerSetup setup);

}  // namespace hm
