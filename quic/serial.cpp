/*
 * Runs handlers one after another in turns on top of an inner executor. post queues a handler and
 * schedules drain if no turn is pending; drain takes the whole queue as one batch, and end_turn
 * then schedules another turn or goes idle. active_ covers a turn from its scheduling to its end,
 * so two never overlap. The mutex guards the queue but is not held while handlers run.
 */
#include "quic/serial.hpp"

#include <asio/post.hpp>
#include <iterator>
#include <typeinfo>

namespace yav::quic {

namespace {

thread_local const SerialContext* t_running = nullptr;

// target() casts without looking at the type, so the type is checked first: an inner executor of
// another kind (a strand) has no io_context executor to take.
const asio::io_context::executor_type* io_executor_of(const Executor& inner) {
  if (inner.target_type() != typeid(asio::io_context::executor_type)) return nullptr;
  return inner.target<asio::io_context::executor_type>();
}
}  // namespace

SerialContext::SerialContext(Key, Executor inner)
    : inner_(std::move(inner)), inner_io_(io_executor_of(inner_)) {}

std::shared_ptr<SerialContext> SerialContext::make(Executor inner) {
  auto context = std::make_shared<SerialContext>(Key{}, inner);
  asio::use_service<ContextGuard>(asio::query(inner, asio::execution::context)).add_owner(context);
  return context;
}

// Remembers the context that was running on this thread, so turns of different contexts can nest.
SerialContext::Turn::Turn(SerialContext& owner) : owner_(owner), outer_(t_running) {
  t_running = &owner;
}

SerialContext::Turn::~Turn() {
  t_running = outer_;
  owner_.end_turn(*this);
}

// Claims a turn without scheduling one. After true, end_turn must follow, or active_ stays set and
// later posts are queued but never scheduled.
bool SerialContext::begin_turn() {
  std::lock_guard lock(mutex_);
  if (active_ || closed_) return false;
  active_ = true;
  return true;
}

void SerialContext::end_turn(Turn& turn) {
  std::vector<Handler> dropped;
  bool again = false;
  {
    std::lock_guard lock(mutex_);
    auto& left = turn.handlers;
    // Handlers remain when one threw: if the third of five throws, next is 3, and the last two go
    // back ahead of anything posted meanwhile.
    if (turn.next < left.size()) {
      queue_.insert(queue_.begin(), std::make_move_iterator(left.begin() + turn.next),
                    std::make_move_iterator(left.end()));
    }
    left.clear();
    // Keeps the larger emptied buffer for the next drain to reuse.
    if (spare_.capacity() < left.capacity()) spare_.swap(left);
    if (closed_) {
      dropped.swap(queue_);
      active_ = false;
    } else if (queue_.empty()) {
      active_ = false;
    } else {
      again = true;
    }
  }
  // Handlers queued during the turn run in a turn of their own, after whatever else waits on
  // the inner executor.
  if (again) schedule();
}

void SerialContext::post(Handler handler) {
  // Declared outside the lock, so a refused handler is destroyed after unlocking and its
  // destructor may post again.
  Handler dropped;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      dropped = std::move(handler);
    } else {
      queue_.push_back(std::move(handler));
      start = !active_;
      active_ = true;
    }
  }
  if (start) schedule();
}

void SerialContext::schedule() {
  // The captured pointer keeps the context alive until the turn has ended.
  asio::post(inner_, [self = shared_from_this()] { self->drain(); });
}

void SerialContext::drain() {
  Turn turn(*this);
  {
    std::lock_guard lock(mutex_);
    turn.handlers.swap(queue_);
    queue_.swap(spare_);
  }
  while (turn.next < turn.handlers.size()) {
    Handler handler = std::move(turn.handlers[turn.next++]);
    handler();
  }
}

bool SerialContext::running_in_this_thread() const { return t_running == this; }

bool SerialContext::on_inner_thread() const {
  return inner_io_ != nullptr && inner_io_->running_in_this_thread();
}

asio::execution_context& SerialContext::context() const {
  return asio::query(inner_, asio::execution::context);
}

void SerialContext::release_io() noexcept {
  // Declared before the lock and so destroyed after it is released, handlers included.
  std::vector<Handler> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(queue_);
}

}  // namespace yav::quic
