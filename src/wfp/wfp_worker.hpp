#pragma once
// The WFP worker: the one thread that changes the installed filters while the program runs.
// The GUI talks to it through one queue of commands and reads its state from `WfpStatus`.
#include <filesystem>
#include <memory>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "platform/file_system.hpp"
#include "platform/wfp_engine.hpp"
#include "wfp/drop_events.hpp"
#include "wfp/filter_build.hpp"
#include "wfp/filter_inputs.hpp"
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

struct WfpWorkerSetup {
  std::shared_ptr<WfpEngineApi> api;  // null on a platform without WFP
  std::shared_ptr<const FileSystem> fs;  // answers whether a rule names a folder; never null
  std::filesystem::path log_path;  // wfp-diag.log in the data folder
  bool persistent = false;        // the settings' persistent_rules at start
};

// The thread body. Handles each command completely, in order, never merging or skipping one
// (once `stop_installing` was called on the status, an apply installs nothing);
// returns once every command sender is gone, closing the engine session without deleting any
// filter (dynamic ones vanish with the session, persistent ones stay).
void run_wfp_worker(Receiver<WfpCommand> commands, Sender<BlockEvent> events, std::shared_ptr<WfpStatus> status,
                    WfpWorkerSetup setup);

}  // namespace hm
