/*
 * The balloon worker is driven through a notifier that records each show call into a shared Shown.
 * start_recording_worker gives the worker such a notifier, which fails its first calls as asked,
 * and clears the hidden switch. Shown wakes waiters on each notice, and wait_for gives up after
 * ten seconds, so each test checks the size after waiting rather than hanging.
 */
#include "app/balloons.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace hm {
namespace {

// What the notifier was asked to show; the first `failures` notices fail.
class Shown {
 public:
  void add(std::string title, std::string text) {
    {
      std::lock_guard lock(mutex_);
      notices_.emplace_back(std::move(title), std::move(text));
    }
    changed_.notify_all();
  }
  std::vector<std::pair<std::string, std::string>> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate covers wakes that come before `count` notices; on timeout the shorter list is
    // returned and the size assertion fails.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return notices_.size() >= count; });
    return notices_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> notices_;
};

class RecordingNotifier final : public DesktopNotifier {
 public:
  RecordingNotifier(std::shared_ptr<Shown> shown, int failures) : shown_(std::move(shown)), failures_(failures) {}
  bool show(std::string_view title, std::string_view text) override {
    shown_->add(std::string(title), std::string(text));
    // Post-decrement: with failures 1 the first call sees 1 and returns false, and later calls see
    // 0 or less and return true.
    return failures_-- <= 0;
  }

 private:
  std::shared_ptr<Shown> shown_;
  int failures_;
};

std::shared_ptr<Shown> start_recording_worker(int failures = 0) {
  auto shown = std::make_shared<Shown>();
  start_balloon_worker(std::make_unique<RecordingNotifier>(shown, failures));
  set_toast_hidden_test(false);
  return shown;
}

TEST(Balloons, TitleAndTextAreCutToTheirLimitsInUtf16Units) {
  auto shown = start_recording_worker();
  const std::string smile = "\xF0\x9F\x98\x80";  // two UTF-16 units
  show_toast(std::string(80, 't'), std::string(300, 'x'));
  // 62 units plus the two-unit smile make 64, one over the 63 the first case shows as the title
  // limit; the text makes 256 against its 255.
  show_toast(std::string(62, 't') + smile, std::string(254, 'x') + smile);
  // 61 plus two is exactly 63, so the smile is kept whole.
  show_toast(std::string(61, 't') + smile, std::string(20, 'x'));
  auto notices = shown->wait_for(3);
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0], std::make_pair(std::string(63, 't'), std::string(255, 'x')));
  // A character that would not fit whole is left out rather than cut in half.
  EXPECT_EQ(notices[1], std::make_pair(std::string(62, 't'), std::string(254, 'x')));
  EXPECT_EQ(notices[2], std::make_pair(std::string(61, 't') + smile, std::string(20, 'x')));
}

TEST(Balloons, ShownInOrderAndAFailedOneDoesNotStopTheNext) {
  auto shown = start_recording_worker(/*failures=*/1);
  show_toast("first", "a");
  show_toast("second", "b");
  show_toast("third", "c");
  auto notices = shown->wait_for(3);
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0].first, "first");
  EXPECT_EQ(notices[1].first, "second");
  EXPECT_EQ(notices[2].first, "third");
}

TEST(Balloons, NothingIsShownWhileTheHiddenTestSwitchIsSet) {
  auto shown = start_recording_worker();
  set_toast_hidden_test(true);
  show_toast("hidden", "not shown");
  set_toast_hidden_test(false);
  show_toast("visible", "shown");
  // One worker shows in order: had the hidden notice been queued, it would come first.
  auto notices = shown->wait_for(1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, "visible");
}

}  // namespace
}  // namespace hm
