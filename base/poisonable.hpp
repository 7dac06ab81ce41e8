#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/invariant.hpp"

namespace yav::base {

// A value behind a mutex that remembers whether a holder stopped abnormally: a guard released
// while an exception unwinds the holder's stack poisons the lock, and every later `lock` is an
// invariant violation carrying `poison_message`. The value is reached only through a guard.
template <class T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_ = true;
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // For waiting on a condition variable with this guard's lock held.
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class Poisonable;
    explicit Guard(Poisonable* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  template <class... Args>
  explicit Poisonable(std::string poison_message, Args&&... args)
      : poison_message_(std::move(poison_message)), value_(std::forward<Args>(args)...) {}

  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Blocks until the lock is free. A poisoned lock is an invariant violation.
  [[nodiscard]] Guard lock() {
    Guard guard(this);
    if (poisoned_) invariant_violation(poison_message_);
    return guard;
  }

  // Blocks until the lock is free; none when it is poisoned (for writers that skip a dead peer).
  [[nodiscard]] std::optional<Guard> lock_unless_poisoned() {
    Guard guard(this);
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  // Blocks until the lock is free and takes it over whatever a former holder left.
  [[nodiscard]] Guard lock_ignoring_poison() { return Guard(this); }

 private:
  std::string poison_message_;
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;
};

}  // namespace yav::base
