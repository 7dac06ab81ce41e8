#include "quic/wakeup.hpp"

#include <asio/error.hpp>
#include <utility>

namespace yav::quic {

ContextGuard::ContextGuard(asio::execution_context& context)
    : asio::execution_context::service(context) {}

bool ContextGuard::park(const std::shared_ptr<Wakeup>& wakeup) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return false;
  std::erase_if(parked_, [](const auto& w) { return w.expired(); });
  parked_.push_back(wakeup);
  return true;
}

void ContextGuard::add_owner(const std::shared_ptr<IoOwner>& owner) {
  std::lock_guard lock(mutex_);
  std::erase_if(owners_, [](const auto& w) { return w.expired(); });
  owners_.push_back(owner);
}

void ContextGuard::shutdown() {
  std::vector<std::weak_ptr<Wakeup>> parked;
  std::vector<std::weak_ptr<IoOwner>> owners;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    parked.swap(parked_);
    owners.swap(owners_);
  }
  for (auto& weak : owners) {
    if (auto owner = weak.lock()) owner->release_io();
  }
  // Dropping a parked handler destroys its coroutine; that may free other wakeups, which is why
  // the list holds weak pointers and the handler is dropped outside any lock.
  for (auto& weak : parked) {
    if (auto wakeup = weak.lock()) {
      Wakeup::Parked handler = wakeup->take_parked();
    }
  }
}

bool Wakeup::claim() {
  std::lock_guard lock(mutex_);
  if (state_ != State::pending) return false;
  state_ = State::claimed;
  return true;
}

void Wakeup::fire() {
  // Fired from a thread of its own, the post must reach the context before the context's shutdown
  // can take the handler: posted after it, it would land in a scheduler already freed, or in the
  // next one made at the same address. The handler only posts, so it runs under the lock.
  const auto self = shared_from_this();
  Parked handler;
  std::lock_guard lock(mutex_);
  state_ = State::fired;
  handler = std::move(parked_);
  parked_ = nullptr;
  if (handler) handler(std::error_code{});
}

bool Wakeup::done() {
  std::lock_guard lock(mutex_);
  return state_ == State::fired || state_ == State::cancelled;
}

void Wakeup::cancel() {
  Parked handler;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::pending) return;
    state_ = State::cancelled;
    handler = std::move(parked_);
    parked_ = nullptr;
  }
  if (handler) handler(asio::error::operation_aborted);
}

Wakeup::Parked Wakeup::take_parked() {
  std::lock_guard lock(mutex_);
  Parked handler = std::move(parked_);
  parked_ = nullptr;
  return handler;
}

// Not a coroutine itself: the initiation runs when the caller awaits the returned awaitable.
asio::awaitable<void> Wakeup::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [self = shared_from_this()](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto& guard = asio::use_service<ContextGuard>(asio::query(ex, asio::execution::context));
        auto resume = [ex](auto h, std::error_code ec) mutable {
          asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
        };
        std::unique_lock lock(self->mutex_);
        if (self->state_ == State::fired || self->state_ == State::cancelled) {
          auto ec = self->state_ == State::fired ? std::error_code{}
                                                 : std::error_code(asio::error::operation_aborted);
          lock.unlock();
          resume(std::move(handler), ec);
          return;
        }
        self->parked_ = [resume, h = std::move(handler)](std::error_code ec) mutable {
          resume(std::move(h), ec);
        };
        lock.unlock();
        if (!guard.park(self)) {
          // The context is going away: the coroutine is destroyed with it.
          Parked dropped = self->take_parked();
          return;
        }
        // The slot keeps only a weak reference: a wakeup may be gone long before the slot is
        // reused, and a late cancellation of a finished wait does nothing.
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Wakeup>(self)](asio::cancellation_type) {
            if (auto wakeup = weak.lock()) wakeup->cancel();
          });
        }
      },
      asio::use_awaitable);
}

}  // namespace yav::quic
