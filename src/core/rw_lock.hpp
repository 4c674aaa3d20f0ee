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
    // Moved only to hand it out; a moved-from guard holds nothing.
    WriteGuard(WriteGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_.store(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}
    RwLock* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_at_entry_;
  };

  ReadGuard read() const {
    ReadGuard guard(this);
    if (poisoned_.load()) fatal("settings lock poisoned");
    return guard;
  }
  WriteGuard write() {
    WriteGuard guard(this);
    if (poisoned_.load()) fatal("settings lock poisoned");
    return guard;
  }
  // For the callers that carry on without the value, or end only their own thread, when the
  // lock is poisoned: empty then.
  std::optional<ReadGuard> try_read() const {
    ReadGuard guard(this);
    if (poisoned_.load()) return std::nullopt;
    return guard;
  }
  std::optional<WriteGuard> try_write() {
    WriteGuard guard(this);
    if (poisoned_.load()) return std::nullopt;
    return std::optional<WriteGuard>(std::move(guard));
  }

  bool poisoned() const { return poisoned_.load(); }
  void mark_poisoned() { poisoned_.store(true); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace hm
