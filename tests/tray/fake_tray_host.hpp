#pragma once
// A tray host that records what the tray thread asks of it, lets a test choose what fails, and
// plays a script of user gestures while its loop runs.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tray_host.hpp"

namespace hm::test {

// Calls made to the host, in order, shared with the test.
class HostCalls {
 public:
  void add(std::string call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
  }
  std::vector<std::string> list() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // True once `call` was made, waiting at most `limit` for it.
  bool wait_for(const std::string& call, std::chrono::seconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const std::string& c : calls_)
        if (c == call) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
};

class FakeTrayWindow final : public TrayWindow {
 public:
  void post_quit() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
  }
  bool quit_requested() const {
    std::lock_guard lock(mutex_);
    return quit_;
  }
  void wait_for_quit() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return quit_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool quit_ = false;
};

// Holds add_icon until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

struct FakeTrayHostSetup {
  bool window_fails = false;
  bool icon_fails = false;
  std::shared_ptr<Gate> add_icon_gate;
  // Played on the tray thread as soon as the loop runs.
  std::function<void(TrayEvents&)> gestures;
};

class FakeTrayHost final : public TrayHost {
 public:
  FakeTrayHost(FakeTrayHostSetup setup, std::shared_ptr<HostCalls> calls)
      : setup_(std::move(setup)), calls_(std::move(calls)) {}

  std::shared_ptr<TrayWindow> create_window() override {
    calls_->add("create_window");
    if (setup_.window_fails) return nullptr;
    window_ = std::make_shared<FakeTrayWindow>();
    return window_;
  }
  bool add_icon(std::string_view tip, TrayEvents& events) override {
    calls_->add("add_icon " + std::string(tip));
    if (setup_.add_icon_gate) setup_.add_icon_gate->pass();
    events_ = &events;
    return !setup_.icon_fails;
  }
  void run_until_quit() override {
    calls_->add("run_until_quit");
    if (setup_.gestures) setup_.gestures(*events_);
    calls_->add("gestures played");
    window_->wait_for_quit();
  }
  void remove_icon() override { calls_->add("remove_icon"); }

 private:
  FakeTrayHostSetup setup_;
  std::shared_ptr<HostCalls> calls_;
  std::shared_ptr<FakeTrayWindow> window_;
  TrayEvents* events_ = nullptr;
};

}  // namespace hm::test
