/*
 * Counts free permits and hands a released one straight to a waiter if it can claim one; the count
 * rises only otherwise.
 */
#include "quic/semaphore.hpp"

#include <algorithm>

namespace yav::quic {

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0 || waiters_.waiting() > 0) return std::nullopt;
  --available_;
  return Permit(this);
}

Task<Semaphore::Permit> Semaphore::acquire() {
  std::shared_ptr<Wakeup> wakeup;
  {
    std::lock_guard lock(mutex_);
    // Newcomers queue behind existing waiters even when a permit is free, which keeps arrival
    // order.
    if (available_ > 0 && waiters_.waiting() == 0) {
      --available_;
      co_return Permit(this);
    }
    wakeup = waiters_.park();
  }
  co_await wakeup->wait();  // fired only by a hand-over of a released permit
  co_return Permit(this);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.waiting();
}

void Semaphore::release() {
  std::shared_ptr<Wakeup> next;
  {
    std::lock_guard lock(mutex_);
    next = waiters_.claim_oldest();
    // A handed-over permit never enters the count, so acquire does not decrement after its wait.
    if (!next) ++available_;
  }
  if (next) next->fire();
}

}  // namespace yav::quic
