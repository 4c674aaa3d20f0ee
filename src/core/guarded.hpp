#pragma once
// A value behind a mutex that carries a poisoned mark: a holder that leaves its critical
// section by an exception marks it, and from then on every lock attempt ends the process,
// since the value may be half changed.
#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/fatal.hpp"

namespace hm {

template <class T>
class Guarded {
 public:
  // `poisoned_message` (a literal: it is kept as a view) is what `fatal` prints when a lock
  // meets the poisoned mark.
  Guarded(std::string_view poisoned_message, T value)
      : poisoned_message_(poisoned_message), value_(std::move(value)) {}

  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_.store(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
      if (owner_->poisoned_.load()) fatal(owner_->poisoned_message_);
    }
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  Guard lock() { return Guard(this); }

  bool poisoned() const { return poisoned_.load(); }
  void mark_poisoned() { poisoned_.store(true); }

 private:
  std::string_view poisoned_message_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace hm
