#pragma once

// Locks with a poisoned mark. A lock whose exclusive holder leaves by an
// exception is marked for good: the state it guards may be half-changed, so
// every later acquisition ends in an InternalError instead of reading it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "common/internal_error.hpp"

namespace quorvel {

class PoisonMark {
 public:
  explicit PoisonMark(const char* lock_name) noexcept : lock_name_(lock_name) {}

  // Throws when a previous exclusive holder failed.
  void check() const {
    if (poisoned_.load(std::memory_order_acquire)) {
      throw InternalError(std::string(lock_name_) + " lock poisoned");
    }
  }
  void set() noexcept { poisoned_.store(true, std::memory_order_release); }
  bool is_set() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  const char* lock_name_;
  std::atomic<bool> poisoned_{false};
};

// Sets the mark if the enclosing scope is left by an exception. Declare it
// after the lock it belongs to, so that it runs before the lock is released.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(PoisonMark& mark) noexcept
      : mark_(mark), uncaught_(std::uncaught_exceptions()) {}
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > uncaught_) mark_.set();
  }

 private:
  PoisonMark& mark_;
  int uncaught_;
};

// A value reachable only through a held, non-recursive mutex.
template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(const char* lock_name, Args&&... args)
      : mark_(lock_name), value_(std::forward<Args>(args)...) {}

  class Access {
   public:
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    T& operator*() const noexcept { return owner_.value_; }
    T* operator->() const noexcept { return &owner_.value_; }

    // Releases the lock until `changed` is notified and `done` holds, or
    // until `deadline`; returns done(). Throws InternalError if another
    // holder poisoned the lock meanwhile.
    template <class Clock, class Duration, class Predicate>
    bool wait_until(std::condition_variable& changed, const std::chrono::time_point<Clock, Duration>& deadline,
                    Predicate done) {
      const bool result = changed.wait_until(lock_, deadline, std::move(done));
      owner_.mark_.check();
      return result;
    }

   private:
    friend class Guarded;
    explicit Access(Guarded& owner) : owner_(owner), lock_(owner.mutex_), poison_(owner.mark_) {
      owner_.mark_.check();
    }
    Guarded& owner_;
    std::unique_lock<std::mutex> lock_;
    PoisonOnUnwind poison_;
  };

  // Blocks until the lock is free; throws InternalError if it is poisoned.
  [[nodiscard]] Access lock() { return Access(*this); }

  bool poisoned() const noexcept { return mark_.is_set(); }

 private:
  std::mutex mutex_;
  PoisonMark mark_;
  T value_;
};

}  // namespace quorvel
