#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace yav::base {

// Multi-producer, single-consumer queues. A send never blocks: it is accepted, refused because a
// bounded queue is full, or refused because the receiver is gone. The receiver sees
// `disconnected` once every sender is gone and the queue is drained.
enum class SendStatus { ok, full, closed };
enum class RecvStatus { item, timed_out, disconnected };

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> item;  // set exactly when status is `item`
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Never blocks; a refused item is dropped.
  SendStatus send(T item) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return SendStatus::closed;
    if (state_->capacity != 0 && state_->items.size() >= state_->capacity) return SendStatus::full;
    state_->items.push_back(std::move(item));
    state_->ready.notify_one();
    return SendStatus::ok;
  }

  // Whether the receiver still exists.
  bool is_open() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->ready.notify_all();
    }
    // Only after the unlock: the last reference may free the mutex.
    state_ = nullptr;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits at most `timeout` for an item.
  template <class Rep, class Period>
  Received<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout,
                           [&] { return !state_->items.empty() || state_->senders == 0; });
    return take(lock);
  }

  // Waits without a bound; the status is `item` or `disconnected`.
  Received<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return take(lock);
  }

  Received<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    return take(lock);
  }

  // Refuses every later send; items already queued are dropped with the receiver.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
  }

 private:
  Received<T> take(std::unique_lock<std::mutex>&) {
    if (!state_->items.empty()) {
      Received<T> out{RecvStatus::item, std::move(state_->items.front())};
      state_->items.pop_front();
      return out;
    }
    return {state_->senders == 0 ? RecvStatus::disconnected : RecvStatus::timed_out, std::nullopt};
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A queue of at most `capacity` items (capacity > 0).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace yav::base
