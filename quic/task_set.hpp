#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quic/runtime.hpp"
#include "quic/wakeup.hpp"

namespace yav::quic {

namespace detail {
// The text for a task that did not complete: cancelled, or stopped by an exception.
std::string describe_task_failure(std::exception_ptr failure);
}  // namespace detail

// Tasks taken in the order they finish. Each task runs on its own strand; `abort_all` (and the
// destructor) cancels every task still running, each where it stands. Not for concurrent use by
// several owners: one coroutine spawns into it and takes from it.
template <class T>
class TaskSet {
  static_assert(!std::is_void_v<T>, "a task set yields values");

 public:
  // A finished task: its value, or the text saying why it did not complete.
  using Outcome = std::expected<T, std::string>;

  explicit TaskSet(Executor ex) : ex_(std::move(ex)), shared_(std::make_shared<Shared>()) {}
  ~TaskSet() { abort_all(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(Task<T> task) {
    auto strand = asio::make_strand(ex_);
    auto slot = std::make_shared<Slot>();
    {
      std::lock_guard lock(shared_->mutex);
      ++shared_->running;
    }
    tasks_.push_back({strand, slot});
    asio::co_spawn(
        strand, run_one(shared_, std::move(task)),
        asio::bind_cancellation_slot(
            slot->signal.slot(), [shared = shared_, slot](std::exception_ptr failure) {
              // Runs on the task's strand, as does every abort of it.
              slot->finished = true;
              slot->signal.slot().clear();
              if (failure) {
                shared->finish(Outcome(std::unexpect, detail::describe_task_failure(failure)));
              }
            }));
  }

  // The next task to finish, or none when the set holds no task.
  Task<std::optional<Outcome>> next() {
    for (;;) {
      std::shared_ptr<Wakeup> wakeup;
      {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->finished.empty()) {
          Outcome out = std::move(shared_->finished.front());
          shared_->finished.pop_front();
          co_return std::optional<Outcome>(std::move(out));
        }
        if (shared_->running == 0) co_return std::nullopt;
        wakeup = Wakeup::make();
        shared_->waiter = wakeup;
      }
      co_await wakeup->wait();
    }
  }

  // Cancels every task still running; they finish as outcomes that say so.
  void abort_all() {
    for (auto& task : tasks_) {
      asio::post(task.strand, [slot = task.slot] {
        if (!slot->finished) slot->signal.emit(asio::cancellation_type::all);
      });
    }
    tasks_.clear();
  }

  bool empty() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->running == 0 && shared_->finished.empty();
  }

 private:
  struct Shared {
    void finish(Outcome outcome) {
      std::shared_ptr<Wakeup> wakeup;
      {
        std::lock_guard lock(mutex);
        finished.push_back(std::move(outcome));
        --running;
        wakeup = std::move(waiter);
      }
      if (wakeup) wakeup->claim_and_fire();
    }
    mutable std::mutex mutex;
    std::deque<Outcome> finished;
    std::size_t running = 0;
    std::shared_ptr<Wakeup> waiter;
  };
  struct Slot {
    asio::cancellation_signal signal;
    bool finished = false;  // touched only on the task's strand
  };
  struct Entry {
    asio::strand<Executor> strand;
    std::shared_ptr<Slot> slot;
  };

  static Task<void> run_one(std::shared_ptr<Shared> shared, Task<T> task) {
    T value = co_await std::move(task);
    shared->finish(Outcome(std::move(value)));
  }

  Executor ex_;
  std::shared_ptr<Shared> shared_;
  std::vector<Entry> tasks_;
};

}  // namespace yav::quic
