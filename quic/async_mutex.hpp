#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quic/runtime.hpp"
#include "quic/wakeup.hpp"

namespace yav::quic {

// A lock that coroutines may hold across awaits. Waiters are served strictly in arrival order:
// an unlock hands the lock to the oldest waiter still waiting (a cancelled waiter is skipped).
template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock; throws operation_aborted when cancelled while waiting.
  Task<Guard> lock() {
    std::shared_ptr<Wakeup> wakeup;
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      wakeup = waiters_.park();
    }
    co_await wakeup->wait();  // fired only by a hand-over: the lock is ours
    co_return Guard(this);
  }

  // Coroutines waiting now (for tests and diagnostics).
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiters_.waiting();
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

 private:
  void unlock() {
    std::shared_ptr<Wakeup> next;
    {
      std::lock_guard lock(mutex_);
      next = waiters_.claim_oldest();
      if (!next) locked_ = false;
    }
    if (next) next->fire();
  }

  std::mutex mutex_;
  bool locked_ = false;
  WaiterQueue waiters_;
  T value_;
};

}  // namespace yav::quic
