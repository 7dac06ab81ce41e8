#pragma once

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace yav::quic {

// Something that owns I/O objects of an execution context (sockets, timers) and must drop them
// while the context's services still exist.
class IoOwner {
 public:
  virtual ~IoOwner() = default;
  // Called once, with no context thread running, while the context shuts down.
  virtual void release_io() noexcept = 0;
};

class Wakeup;

// Per execution context: when the context shuts down, parked coroutines are destroyed and I/O
// owners release their objects before the context's own services go away. Without it, a pipe or
// connection that outlives its runtime would later post to a destroyed scheduler.
class ContextGuard : public asio::execution_context::service {
 public:
  using key_type = ContextGuard;
  static inline asio::execution_context::id id;

  explicit ContextGuard(asio::execution_context& context);

  // False once the context has shut down: the caller must not park or create I/O objects.
  bool park(const std::shared_ptr<Wakeup>& wakeup);
  void add_owner(const std::shared_ptr<IoOwner>& owner);

 private:
  void shutdown() override;

  std::mutex mutex_;
  bool shut_down_ = false;
  std::vector<std::weak_ptr<Wakeup>> parked_;
  std::vector<std::weak_ptr<IoOwner>> owners_;
};

// One coroutine waits once; another party claims the wakeup and fires it. The two-step completion
// lets the completing side take a resource (a lock hand-over, buffered bytes) only when the waiter
// is still there: `claim` fails once the waiter was cancelled. A waiter whose coroutine is
// cancelled (a bound elapsed, a task set aborted) leaves with asio::error::operation_aborted.
class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  static std::shared_ptr<Wakeup> make() { return std::make_shared<Wakeup>(); }

  // pending -> claimed; true when the caller now owes a `fire`.
  bool claim();
  // Completes a claimed wakeup. Safe from any thread; the waiter resumes on its own executor.
  void fire();
  bool claim_and_fire() {
    if (!claim()) return false;
    fire();
    return true;
  }
  // True once fired or cancelled.
  bool done();

  // Returns when fired; throws std::system_error(operation_aborted) when the awaiting coroutine
  // is cancelled first. At most one wait per wakeup.
  asio::awaitable<void> wait();

 private:
  friend class ContextGuard;
  enum class State { pending, claimed, fired, cancelled };
  using Parked = std::move_only_function<void(std::error_code)>;

  void cancel();
  void complete(std::error_code ec);
  Parked take_parked();

  std::mutex mutex_;
  State state_ = State::pending;
  Parked parked_;
};

// Parked coroutines in arrival order, for the primitives that hand a resource to the oldest
// waiter still waiting. Not synchronised: its owner's lock covers every call.
class WaiterQueue {
 public:
  // A new wakeup at the back of the queue, for the caller to wait on.
  std::shared_ptr<Wakeup> park() {
    auto wakeup = Wakeup::make();
    waiters_.push_back(wakeup);
    return wakeup;
  }
  // The oldest waiter not yet cancelled, claimed (the caller fires it once its lock is
  // released); none when no one is waiting any more. Cancelled waiters met on the way are dropped.
  std::shared_ptr<Wakeup> claim_oldest() {
    while (!waiters_.empty()) {
      auto candidate = std::move(waiters_.front());
      waiters_.pop_front();
      if (candidate->claim()) return candidate;
    }
    return nullptr;
  }
  // Every parked waiter, the queue left empty.
  std::deque<std::shared_ptr<Wakeup>> take_all() { return std::exchange(waiters_, {}); }
  // Waiters neither fired nor cancelled.
  std::size_t waiting() const {
    return static_cast<std::size_t>(
        std::count_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return !w->done(); }));
  }

 private:
  std::deque<std::shared_ptr<Wakeup>> waiters_;
};

}  // namespace yav::quic
