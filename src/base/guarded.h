#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "base/fatal.h"

namespace kestrin {

// A value behind its own mutex. A thread that stops with a fatal error while holding the
// lock leaves the value in an unknown state, so the mutex becomes unusable: every later
// lock is itself a fatal error.
template <class T>
class Guarded {
 public:
  class Lock {
   public:
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_->poisoned_.store(true, std::memory_order_relaxed);
      }
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_at_lock_(std::uncaught_exceptions()) {
      if (owner_->poisoned_.load(std::memory_order_relaxed)) {
        fatal("a lock was left by a thread that stopped with a fatal error");
      }
    }
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Lock lock() { return Lock(this); }

  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  T value_{};
  std::atomic<bool> poisoned_{false};
};

}  // namespace kestrin
