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
      wakeup = Wakeup::make();
      waiters_.push_back(wakeup);
    }
    co_await wakeup->wait();  // fired only by a hand-over: the lock is ours
    co_return Guard(this);
  }

  // Coroutines waiting now (for tests and diagnostics).
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return !w->done(); }));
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
      while (!waiters_.empty()) {
        auto candidate = std::move(waiters_.front());
        waiters_.pop_front();
        if (candidate->claim()) {
          next = std::move(candidate);
          break;
        }
      }
      if (!next) locked_ = false;
    }
    if (next) next->fire();
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Wakeup>> waiters_;
  T value_;
};

}  // namespace yav::quic
