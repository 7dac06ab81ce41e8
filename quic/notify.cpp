#include "quic/notify.hpp"

#include <algorithm>

#include <vector>

namespace yav::quic {

void Notify::notify_one() {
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
    if (!next) permit_ = true;
  }
  if (next) next->fire();
}

void Notify::notify_waiters() {
  std::deque<std::shared_ptr<Wakeup>> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(waiters_);
  }
  for (auto& w : all) w->claim_and_fire();
}

std::size_t Notify::waiting() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return !w->done(); }));
}

Task<void> Notify::notified() {
  std::shared_ptr<Wakeup> wakeup;
  {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      co_return;
    }
    wakeup = Wakeup::make();
    waiters_.push_back(wakeup);
  }
  co_await wakeup->wait();
}

}  // namespace yav::quic
