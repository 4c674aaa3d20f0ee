#pragma once
// Whole frames with a stand-in for the desktop's file dialogs: each dialog takes the next
// prepared answer (a cancel when none is left) and records what was asked.
#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/app_fixture.hpp"
#include "platform/file_dialogs.hpp"

namespace hm::test {

class StandInDialogs final : public FileDialogs {
 public:
  std::expected<FileDialogAnswer, std::string> show(const FileDialogRequest& request) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(request);
    if (answers_.empty()) return FileDialogAnswer{};
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

  void choose(std::string path) { prepare(FileDialogAnswer{std::move(path)}); }
  void cancel() { prepare(FileDialogAnswer{}); }
  void fail(std::string error) { prepare(std::unexpected(std::move(error))); }

  std::vector<FileDialogRequest> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void prepare(std::expected<FileDialogAnswer, std::string> answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }

  std::mutex mutex_;
  std::deque<std::expected<FileDialogAnswer, std::string>> answers_;
  std::vector<FileDialogRequest> asked_;
};

class DialogFixture : public AppFixture {
 protected:
  DialogFixture() { app.platform.file_dialogs = dialogs; }

  // Runs frames until every open file dialog of the tabs has been answered and its answer
  // carried out; the dialogs run on threads of their own.
  void answer_dialogs() {
    using namespace std::chrono_literals;
    for (int i = 0; i < 10'000 && (app.blocked_view.file_dialog || app.watch_alerts_view.file_dialog); ++i) {
      std::this_thread::sleep_for(1ms);
      run_frame();
    }
    ASSERT_FALSE(app.blocked_view.file_dialog || app.watch_alerts_view.file_dialog) << "a dialog was never answered";
    // The answer was carried out after the panels: one more frame draws what it changed.
    run_frame();
  }

  // Clicks a control and lets the dialog it opened be answered.
  void click_dialog_button(std::string_view label) {
    ASSERT_TRUE(ui.has(label)) << label;
    click(label);
    answer_dialogs();
  }

  std::shared_ptr<StandInDialogs> dialogs = std::make_shared<StandInDialogs>();
};

// A tab of the side panel shown, with what its tests look at.
class TabFixture : public DialogFixture {
 protected:
  void show_tab(MainTab tab) {
    // Wide enough that each row of a card stays one line.
    app.layout.side_width = 1000;
    app.current_tab = tab;
    run_frame();
  }

  // Two frames: what a change made outside a frame looks like once laid out.
  std::string frame() {
    run_frame();
    return run_frame();
  }
  static bool has_text(const std::string& drawn, std::string_view text) {
    return drawn.find(text) != std::string::npos;
  }
  Blocklist rules() const { return blocklist_snapshot(*app.settings); }

  template <class Command>
  static bool sent(const std::vector<WfpCommand>& commands) {
    return std::ranges::any_of(commands, [](const WfpCommand& c) { return std::holds_alternative<Command>(c.command); });
  }
};

}  // namespace hm::test
