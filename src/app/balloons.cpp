/*
 * Hands balloon notices from any thread to one detached worker through a channel. The sending end
 * lives in a process-wide queue that is never destroyed and is guarded by a mutex.
 * start_balloon_worker makes a new channel and swaps its sender in under the lock. show_toast
 * sends under the same lock, unless the hidden-test flag is set.
 */
#include "app/balloons.hpp"

#include <atomic>
#include <mutex>

#include "core/channel.hpp"
#include "core/threads.hpp"
#include "core/utf16.hpp"

namespace hm {

namespace {

struct BalloonQueue {
  std::atomic<bool> hidden_test{false};
  std::mutex mutex;
  Sender<ToastRequest> requests;
};

// Never destroyed: the worker may still run while the process ends.
BalloonQueue& balloon_queue() {
  static auto* queue = new BalloonQueue;
  return *queue;
}

void run_balloon_worker(Receiver<ToastRequest> requests, std::unique_ptr<DesktopNotifier> notifier) {
  // The loop ends once recv yields no request. Each title and text is cut to the balloon's UTF-16
  // limits before it is shown.
  while (std::optional<ToastRequest> request = requests.recv()) {
    notifier->show(cut_to_utf16_units(request->title, BALLOON_TITLE_UNITS),
                   cut_to_utf16_units(request->text, BALLOON_TEXT_UNITS));
  }
}

}  // namespace

void set_toast_hidden_test(bool hidden) { balloon_queue().hidden_test.store(hidden); }

void start_balloon_worker(std::unique_ptr<DesktopNotifier> notifier) {
  auto [sender, receiver] = make_channel<ToastRequest>();
  start_detached_thread("balloon thread", run_balloon_worker, std::move(receiver), std::move(notifier));
  BalloonQueue& queue = balloon_queue();
  std::lock_guard lock(queue.mutex);
  queue.requests = std::move(sender);
}

void show_toast(std::string_view title, std::string_view text) {
  BalloonQueue& queue = balloon_queue();
  // The flag is read without the mutex; it is atomic, so a concurrent write from
  // set_toast_hidden_test is still well defined.
  if (queue.hidden_test.load()) return;
  std::lock_guard lock(queue.mutex);
  queue.requests.send(ToastRequest{std::string(title), std::string(text)});
}

}  // namespace hm
