#include "wfp/wfp_worker.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "wfp/filter_apply.hpp"
#include "wfp/filter_removal.hpp"
#include "wfp/missing_programs.hpp"
#include "wfp/wfp_diag.hpp"

namespace hm {

namespace {

// Whether the engine reports the session gone: its server went away, or it no longer knows the
// session's handle (as after a restart of the engine).
bool session_lost(std::uint32_t status) {
  return status == wfp_code::rpc_server_unavailable || status == wfp_code::invalid_handle;
}

class Worker {
 public:
  Worker(Sender<BlockEvent> events, std::shared_ptr<WfpStatus> status, WfpWorkerSetup setup)
      : status_(std::move(status)),
        setup_(std::move(setup)),
        engine_(std::make_unique<WfpEngine>(setup_.api, std::move(events), setup_.persistent)) {
    engine_->status = status_.get();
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

  // How long to wait for a command before something is to be looked at: the engine, after
  // `engine_check` without a command, or the programs that rules wait for; none when nothing is.
  std::optional<std::chrono::milliseconds> next_look() const {
    std::optional<std::chrono::milliseconds> wait;
    if (engine_check_due()) {
      const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               quiet_since_);
      wait = std::max(setup_.engine_check - quiet, std::chrono::milliseconds(0));
    }
    if (programs_awaited()) wait = std::min(wait.value_or(MISSING_PROGRAM_CHECK), MISSING_PROGRAM_CHECK);
    return wait;
  }
  // A command came: the engine answered for itself.
  void command_came() { quiet_since_ = std::chrono::steady_clock::now(); }
  // No command came within `next_look`.
  void look() {
    if (programs_awaited() && missing_programs_.any_appeared(*setup_.fs)) reapply();
    if (engine_check_due() && std::chrono::steady_clock::now() - quiet_since_ >= setup_.engine_check) {
      command_came();
      check_engine();
    }
  }

  // An engine that was not there is tried again; an open session is checked, and so is whether
  // the engine still enforces what it holds. A session the engine reports lost is given up at
  // once (what it held is gone with it); one that only failed its check may still hold the
  // filters, and is given up only once a new session has put them in force.
  void check_engine() {
    if (engine_->engine) {
      const std::uint32_t status = engine_->api->set_collect_net_events(*engine_->engine, 1);
      if (status == wfp_code::ok) {
        note_enforcement(engine_->api->not_filtering(*engine_->engine));
        return;
      }
      if (!session_lost(status)) {
        replace_session();
        return;
      }
      lose_session(WfpError{WfpErrorKind::TransactionBegin, status});
    }
    if (auto opened = open_engine(*engine_); !opened) {
      note_engine(opened.error());
      return;
    }
    reapply();
  }

 private:
  // Whether the engine wants looking at after `engine_check`.
  bool engine_check_due() const {
    return setup_.real_engine && wants_filters_ && last_rule_set_ && !status_->paused &&
           (engine_missing_ || engine_->engine.has_value());
  }
  bool programs_awaited() const {
    return !missing_programs_.empty() && wants_filters_ && last_rule_set_ && !status_->paused;
  }
  void reapply() {
    wants_filters_ = true;
    if (!status_->paused && last_rule_set_) apply();
  }
  void apply() {
    status_->install_unless_stopped([&] {
      if (std::optional<WfpError> failed = apply_in(*engine_)) note_engine(*failed);
    });
  }
  // One apply of the stored inputs in `engine`, and what failed.
  std::optional<WfpError> apply_in(WfpEngine& engine) {
    std::optional<WfpError> failed = apply_filter_set(engine, *setup_.fs, *last_rule_set_, alert_blocks_, app_lists_,
                                                      *status_, setup_.log_path, filters_);
    if (failed) return failed;
    std::vector<std::string> missing = missing_program_paths(engine.reported_left_out);
    missing_programs_.left_out(missing);
    status_->set_missing_programs(std::move(missing));
    if (setup_.real_engine) {
      engine_missing_ = false;
      status_->set_not_filtering({});
      not_enforcing_ = false;
    }
    return failed;
  }
  // Make before break: a new session applies the filter set, and only then is the old one
  // closed, so that at no moment does neither hold them (in dynamic mode the filters go with the
  // session that added them, and no other session may delete them: both sets are in force from
  // the new commit until the old session closes). Drops are reported through the old session's
  // subscription until it ends, then through the new one's. When the new session cannot apply,
  // the old one stays and the next check tries again.
  void replace_session() {
    auto fresh = std::make_unique<WfpEngine>(engine_->api, engine_->event_sender, engine_->persistent);
    fresh->own_filter_ids = engine_->own_filter_ids;
    fresh->reported_left_out = engine_->reported_left_out;
    fresh->status = engine_->status;
    fresh->subscribes = false;  // not while the old subscription still reports
    std::optional<WfpError> failed;
    if (!status_->install_unless_stopped([&] { failed = apply_in(*fresh); })) return;
    if (failed) {
      fresh.reset();
      if (session_lost(failed->status)) lose_session(*failed);
      return;
    }
    std::swap(engine_, fresh);
    close_engine(*fresh);
    engine_->subscribes = true;
    if (auto opened = open_engine(*engine_); !opened) note_engine(opened.error());
  }
  // What a failure says about the engine: not there, refusing, or there.
  void note_engine(const WfpError& error) {
    if (!setup_.real_engine) return;
    if (session_lost(error.status) && engine_->engine) {
      lose_session(error);
    } else if (error.kind == WfpErrorKind::EngineOpen && error.status == wfp_code::access_denied) {
      engine_missing_ = false;  // rights do not come by themselves
      status_->set_not_filtering(engine_unavailable_text(error, engine_->api.get()));
    } else if (error.kind == WfpErrorKind::EngineOpen) {
      engine_missing_ = true;
      status_->set_not_filtering(engine_unavailable_text(error, engine_->api.get()));
    }
  }
  // What the engine says of its filters: changed by another program and not back yet, or back.
  void note_enforcement(std::string why) {
    const bool enforcing = why.empty();
    if (!enforcing || not_enforcing_) status_->set_not_filtering(std::move(why), true);
    not_enforcing_ = !enforcing;
  }
  // The engine went away under the session: what it held is gone, and a new session is needed.
  void lose_session(const WfpError& error) {
    close_engine(*engine_);
    engine_missing_ = true;
    status_->set_not_filtering(engine_unavailable_text(error, engine_->api.get()));
    // An engine that can say why it went (a service of its own) says so in the log too.
    if (const std::string why = engine_->api->failure_text(error.status); !why.empty())
      append_wfp_diag(setup_.log_path, diag_engine_lost(why));
  }
  void remove(std::string (*error_line)(const WfpError&)) {
    auto removed = remove_own_filters(*engine_);
    if (!removed) {
      append_wfp_diag(setup_.log_path, error_line(removed.error()));
      note_engine(removed.error());
      return;
    }
    status_->filter_count = 0;
  }

  std::shared_ptr<WfpStatus> status_;
  WfpWorkerSetup setup_;
  std::unique_ptr<WfpEngine> engine_;  // closed when the worker ends
  std::optional<RuleSet> last_rule_set_;
  bool wants_filters_ = false;   // the last command asked for the rules installed, not removed
  bool engine_missing_ = false;  // the engine could not be reached, for a reason that may pass
  bool not_enforcing_ = false;   // the not-filtering text is the engine's own account
  std::vector<AlertBlock> alert_blocks_;
  AppLists app_lists_;
  FilterSet filters_;  // storage of the set being built, reused by every apply
  MissingPrograms missing_programs_;  // what the last committed apply left out for want of a file
  std::chrono::steady_clock::time_point quiet_since_ = std::chrono::steady_clock::now();
};

}  // namespace

void run_wfp_worker(Receiver<WfpCommand> commands, Sender<BlockEvent> events, std::shared_ptr<WfpStatus> status,
                    WfpWorkerSetup setup) {
  append_wfp_diag(setup.log_path, diag_worker_start(filter_mode(setup.persistent)));
  Worker worker(std::move(events), std::move(status), std::move(setup));
  while (true) {
    const std::optional<std::chrono::milliseconds> wait = worker.next_look();
    std::optional<WfpCommand> next = wait ? commands.recv_for(*wait) : commands.recv();
    if (next) {
      worker.command_came();
      std::visit([&](auto&& command) { worker.handle(std::move(command)); }, std::move(next->command));
    } else if (commands.disconnected()) {
      break;
    } else {
      worker.look();
    }
  }
}

std::string engine_unavailable_text(const WfpError& error, const WfpEngineApi* api) {
  if (api && error.status != wfp_code::access_denied && !api->failure_text(error.status).empty())
    return api->failure_text(error.status);
  if (session_lost(error.status)) return fmt::format("the filtering engine went away (0x{:08X})", error.status);
  if (error.status == wfp_code::access_denied) return "no rights to filter";
  return "the filtering engine did not open: " + to_string(error);
}

}  // namespace hm
