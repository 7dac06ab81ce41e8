#include "quic/semaphore.hpp"

#include <algorithm>

namespace yav::quic {

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0 || !waiters_.empty()) return std::nullopt;
  --available_;
  return Permit(this);
}

Task<Semaphore::Permit> Semaphore::acquire() {
  std::shared_ptr<Wakeup> wakeup;
  {
    std::lock_guard lock(mutex_);
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      co_return Permit(this);
    }
    wakeup = Wakeup::make();
    waiters_.push_back(wakeup);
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
  return static_cast<std::size_t>(
      std::count_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return !w->done(); }));
}

void Semaphore::release() {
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
    if (!next) ++available_;
  }
  if (next) next->fire();
}

}  // namespace yav::quic
