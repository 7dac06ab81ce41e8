#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "quic/runtime.hpp"
#include "quic/wakeup.hpp"

namespace yav::quic {

// Wakes waiting coroutines. `notify_one` wakes the oldest waiter or, when none waits, leaves one
// permit that the next `notified` consumes at once; `notify_waiters` wakes every current waiter
// and leaves no permit.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  // Returns once notified; throws operation_aborted when cancelled while waiting.
  Task<void> notified();
  // Coroutines parked now, cancelled ones included until the next notify (for tests).
  std::size_t waiting();

 private:
  std::mutex mutex_;
  bool permit_ = false;
  WaiterQueue waiters_;
};

}  // namespace yav::quic
