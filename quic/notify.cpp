/*
 * Wakes parked coroutines, or stores one permit when there is none to wake. Permit and queue
 * change under one mutex; wakeups fire after it is released.
 */
#include "quic/notify.hpp"

namespace yav::quic {

void Notify::notify_one() {
  std::shared_ptr<Wakeup> next;
  {
    std::lock_guard lock(mutex_);
    next = waiters_.claim_oldest();
    if (!next) permit_ = true;
  }
  if (next) next->fire();
}

void Notify::notify_waiters() {
  std::deque<std::shared_ptr<Wakeup>> all;
  {
    std::lock_guard lock(mutex_);
    all = waiters_.take_all();
  }
  for (auto& w : all) w->claim_and_fire();
}

std::size_t Notify::waiting() {
  std::lock_guard lock(mutex_);
  return waiters_.waiting();
}

Task<void> Notify::notified() {
  std::shared_ptr<Wakeup> wakeup;
  {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      co_return;
    }
    // Parked under the same lock that saw no permit, so no notify_one can slip in between.
    wakeup = waiters_.park();
  }
  co_await wakeup->wait();
}

}  // namespace yav::quic
