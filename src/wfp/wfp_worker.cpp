#include "wfp/wfp_worker.hpp"

#include <fmt/format.h>

#include <optional>
#include <type_traits>

#include "wfp/filter_apply.hpp"
#include "wfp/filter_removal.hpp"
#include "wfp/wfp_diag.hpp"

namespace hm {

namespace {

class Worker {
 public:
  Worker(Sender<BlockEvent> events, std::shared_ptr<WfpStatus> status, WfpWorkerSetup setup)
      : status_(std::move(status)),
        setup_(std::move(setup)),
        engine_(setup_.api, std::move(events), setup_.persistent) {
    engine_.status = status_.get();
  }

  void handle(WfpCommand::Apply&& rules) {
    last_rule_set_ = std::move(rules);
    wants_filters_ = true;
    if (!status_->paused) apply();
  }
  void handle(WfpCommand::SetAlertBlocks&& command) {
    alert_blocks_ = std::move(command.blocks);
    reapply();
  }
  void handle(WfpCommand::SetAppLists&& command) {
    app_lists_ = std::move(command.lists);
    reapply();
  }
  void handle(WfpCommand::Clear&&) {
    wants_filters_ = false;  // until the next command that installs
    remove(diag_clear_err);
  }
  void handle(WfpCommand::Pause&&) {
    status_->paused = true;  // stays set even when the removal fails
    remove(diag_pause_err);
  }
  void handle(WfpCommand::Resume&&) {
    status_->paused = false;
    reapply();
  }

  // Whether the engine wants looking at after `engine_check`.
  bool engine_check_due() const {
    return setup_.real_engine && wants_filters_ && last_rule_set_ && !status_->paused &&
           (engine_missing_ || engine_.engine.has_value());
  }
  std::chrono::milliseconds engine_check_interval() const { return setup_.engine_check; }

  // An engine that was not there is tried again; an open session is checked, and so is whether
  // the engine still enforces what it holds.
  void check_engine() {
    if (engine_.engine) {
      if (engine_.api->set_collect_net_events(*engine_.engine, 1) != wfp_code::rpc_server_unavailable) {
        note_enforcement(engine_.api->not_filtering(*engine_.engine));
        return;
      }
      lose_session(WfpError{WfpErrorKind::TransactionBegin, wfp_code::rpc_server_unavailable});
    }
    if (auto opened = open_engine(engine_); !opened) {
      note_engine(opened.error());
      return;
    }
    reapply();
  }

 private:
  void reapply() {
    wants_filters_ = true;
    if (!status_->paused && last_rule_set_) apply();
  }
  void apply() {
    status_->install_unless_stopped([&] {
      std::optional<WfpError> failed = apply_filter_set(engine_, *setup_.fs, *last_rule_set_, alert_blocks_,
                                                        app_lists_, *status_, setup_.log_path, filters_);
      if (failed) {
        note_engine(*failed);
      } else if (setup_.real_engine) {
        engine_missing_ = false;
        status_->set_not_filtering({});
        not_enforcing_ = false;
      }
    });
  }
  // What a failure says about the engine: not there, refusing, or there.
  void note_engine(const WfpError& error) {
    if (!setup_.real_engine) return;
    if (error.status == wfp_code::rpc_server_unavailable && engine_.engine) {
      lose_session(error);
    } else if (error.kind == WfpErrorKind::EngineOpen && error.status == wfp_code::access_denied) {
      engine_missing_ = false;  // rights do not come by themselves
      status_->set_not_filtering(engine_unavailable_text(error, engine_.api.get()));
    } else if (error.kind == WfpErrorKind::EngineOpen) {
      engine_missing_ = true;
      status_->set_not_filtering(engine_unavailable_text(error, engine_.api.get()));
    }
  }
  // What the engine says of its filters: changed by another program and not back yet, or back.
  void note_enforcement(std::string why) {
    const bool enforcing = why.empty();
    if (!enforcing || not_enforcing_) status_->set_not_filtering(std::move(why));
    not_enforcing_ = !enforcing;
  }
  // The engine went away under the session: what it held is gone, and a new session is needed.
  void lose_session(const WfpError& error) {
    close_engine(engine_);
    engine_missing_ = true;
    status_->set_not_filtering(engine_unavailable_text(error, engine_.api.get()));
    // An engine that can say why it went (a service of its own) says so in the log too.
    if (const std::string why = engine_.api->failure_text(error.status); !why.empty())
      append_wfp_diag(setup_.log_path, diag_engine_lost(why));
  }
  void remove(std::string (*error_line)(const WfpError&)) {
    auto removed = remove_own_filters(engine_);
    if (!removed) {
      append_wfp_diag(setup_.log_path, error_line(removed.error()));
      note_engine(removed.error());
      return;
    }
    status_->filter_count = 0;
  }

  std::shared_ptr<WfpStatus> status_;
  WfpWorkerSetup setup_;
  WfpEngine engine_;  // closed when the worker ends
  std::optional<RuleSet> last_rule_set_;
  bool wants_filters_ = false;   // the last command asked for the rules installed, not removed
  bool engine_missing_ = false;  // the engine could not be reached, for a reason that may pass
  bool not_enforcing_ = false;   // the not-filtering text is the engine's own account
  std::vector<AlertBlock> alert_blocks_;
  AppLists app_lists_;
  FilterSet filters_;  // storage of the set being built, reused by every apply
};

}  // namespace

void run_wfp_worker(Receiver<WfpCommand> commands, Sender<BlockEvent> events, std::shared_ptr<WfpStatus> status,
                    WfpWorkerSetup setup) {
  append_wfp_diag(setup.log_path, diag_worker_start(filter_mode(setup.persistent)));
  Worker worker(std::move(events), std::move(status), std::move(setup));
  while (true) {
    std::optional<WfpCommand> next =
        worker.engine_check_due() ? commands.recv_for(worker.engine_check_interval()) : commands.recv();
    if (next) {
      std::visit([&](auto&& command) { worker.handle(std::move(command)); }, std::move(next->command));
    } else if (commands.disconnected()) {
      break;
    } else {
      worker.check_engine();
    }
  }
}

std::string engine_unavailable_text(const WfpError& error, const WfpEngineApi* api) {
  if (api && error.status != wfp_code::access_denied && !api->failure_text(error.status).empty())
    return api->failure_text(error.status);
  if (error.status == wfp_code::rpc_server_unavailable) return fmt::format("the filtering engine went away (0x{:08X})", error.status);
  if (error.status == wfp_code::access_denied) return "no rights to filter";
  return "the filtering engine did not open: " + to_string(error);
}

}  // namespace hm
