#include "wfp/wfp_worker.hpp"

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
        engine_(setup_.api, std::move(events), setup_.persistent) {}

  void handle(WfpCommand::Apply&& rules) {
    last_rule_set_ = std::move(rules);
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
  void handle(WfpCommand::Clear&&) { remove(diag_clear_err); }
  void handle(WfpCommand::Pause&&) {
    status_->paused = true;  // stays set even when the removal fails
    remove(diag_pause_err);
  }
  void handle(WfpCommand::Resume&&) {
    status_->paused = false;
    reapply();
  }

 private:
  void reapply() {
    if (!status_->paused && last_rule_set_) apply();
  }
  void apply() {
    status_->install_unless_stopped([&] {
      apply_filter_set(engine_, *setup_.fs, *last_rule_set_, alert_blocks_, app_lists_, *status_, setup_.log_path,
                       filters_);
    });
  }
  void remove(std::string (*error_line)(const WfpError&)) {
    auto removed = remove_own_filters(engine_);
    if (!removed) {
      append_wfp_diag(setup_.log_path, error_line(removed.error()));
      return;
    }
    status_->filter_count = 0;
  }

  std::shared_ptr<WfpStatus> status_;
  WfpWorkerSetup setup_;
  WfpEngine engine_;  // closed when the worker ends
  std::optional<RuleSet> last_rule_set_;
  std::vector<AlertBlock> alert_blocks_;
  AppLists app_lists_;
  FilterSet filters_;  // storage of the set being built, reused by every apply
};

}  // namespace

void run_wfp_worker(Receiver<WfpCommand> commands, Sender<BlockEvent> events, std::shared_ptr<WfpStatus> status,
                    WfpWorkerSetup setup) {
  append_wfp_diag(setup.log_path, diag_worker_start(filter_mode(setup.persistent)));
  Worker worker(std::move(events), std::move(status), std::move(setup));
  while (std::optional<WfpCommand> next = commands.recv())
    std::visit([&](auto&& command) { worker.handle(std::move(command)); }, std::move(next->command));
}

}  // namespace hm
