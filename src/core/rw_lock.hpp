#pragma once
// A value behind a reader-writer lock that carries a poisoned mark: a writer that leaves its
// critical section by an exception marks it, and from then on every lock attempt is fatal
// (or, for the callers that tolerate it, reported through the try_ forms).
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "core/fatal.hpp"

namespace hm {

template <class T>
class RwLock {
 public:
  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}

  class ReadGuard {
   public:
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class RwLock;
    explicit ReadGuard(const RwLock* owner) : owner_(owner), lock_(owner->mutex_) {}
    const RwLock* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() {
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_.store(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
      if (owner_->poisoned_.load()) fatal("settings lock poisoned");
    }
    RwLock* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_at_entry_;
  };

  ReadGuard read() const {
    ReadGuard guard(this);
    if (poisoned_.load()) fatal("settings lock poisoned");
    return guard;
  }
  WriteGuard write() { return WriteGuard(this); }
  // For the few callers that carry on without the value when the lock is poisoned.
  std::optional<ReadGuard> try_read() const {
    ReadGuard guard(this);
    if (poisoned_.load()) return std::nullopt;
    return guard;
  }

  bool poisoned() const { return poisoned_.load(); }
  void mark_poisoned() { poisoned_.store(true); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace hm
