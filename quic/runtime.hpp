#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/invariant.hpp"

namespace yav::quic {

// The coroutine type of everything that runs on a runtime.
template <class T>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

namespace detail {
void report_task_failure(std::exception_ptr failure) noexcept;
}  // namespace detail

// Runs `task` detached on its own strand of `ex` through the task entry: an invariant violation
// (or any other escaped exception) ends only this task, with its message on stderr.
inline void spawn_task(const Executor& ex, Task<void> task) {
  asio::co_spawn(asio::make_strand(ex), std::move(task),
                 [](std::exception_ptr failure) { detail::report_task_failure(failure); });
}

// Suspends the calling coroutine for `duration`; throws operation_aborted when cancelled.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

// Runs `op` under a time bound. The result is the op's, or none when the bound elapsed first, in
// which case the op was cancelled where it stood (its coroutine is unwound before this returns).
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::steady_clock::duration bound) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(outcome)));
}

// The void form: true when `op` finished within the bound.
Task<bool> with_timeout(Task<void> op, std::chrono::steady_clock::duration bound);

// A multi-thread scheduler with a fixed set of named worker threads. Destroying it stops the
// workers and destroys every task still suspended on it (their frames unwind).
class Runtime {
 public:
  // Starts `workers` threads named `name` (at most 15 bytes are kept by the system).
  Runtime(std::size_t workers, const std::string& name);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }

  // True on a worker thread of any runtime: there a caller must not block (it would hold up
  // every task of that runtime, or deadlock it on a blocking entry), and must await instead.
  [[nodiscard]] static bool on_worker() noexcept;

  // Detached task (see spawn_task).
  void spawn(Task<void> task) { spawn_task(executor(), std::move(task)); }

  // Blocking entry from a plain thread: runs `op` to completion on the runtime and returns its
  // result; an exception of the op (an invariant violation) is rethrown here. Calling it from a
  // worker thread is an invariant violation.
  template <class T>
  T block_on(Task<T> op) {
    check_not_worker();
    // A plain handler completes on the runtime's own threads (asio::use_future would start a
    // hidden system thread pool).
    std::promise<T> promise;
    auto future = promise.get_future();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(asio::make_strand(executor()), std::move(op),
                     [&promise](std::exception_ptr failure) {
                       if (failure) {
                         promise.set_exception(failure);
                       } else {
                         promise.set_value();
                       }
                     });
    } else {
      asio::co_spawn(asio::make_strand(executor()), wrap_value(std::move(op)),
                     [&promise](std::exception_ptr failure, std::optional<T> value) {
                       if (failure) {
                         promise.set_exception(failure);
                       } else {
                         promise.set_value(std::move(*value));
                       }
                     });
    }
    return future.get();
  }

  // What a bounded blocking entry saw: the op's result, when it ended with one, and whether it
  // ended within the bound. A result with `in_time` false came from an op that was past its last
  // wait when its cancel landed: whatever it did stands.
  template <class T>
  struct Bounded {
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    bool in_time = false;
  };

  // What keeps the time of the bounded blocking entries: waits until `ended` is ready or `bound`
  // is over, and says whether it is ready. Runs on the calling thread of the entry.
  using BoundClock = std::function<bool(const std::shared_future<void>& ended,
                                        std::chrono::steady_clock::duration bound)>;

  // Replaces the steady clock of the bounded entries, for a test that decides when a bound is
  // over. Called before any bounded entry starts; not thread-safe against one.
  void set_bound_clock(BoundClock clock) { bound_clock_ = std::move(clock); }

  // Bounded blocking entry that hands back a result however late it came: when `bound` elapses
  // the op is cancelled where it stands, and this returns once it has unwound, with its result
  // if it ended with one after all. An exception of the op that ended in time is rethrown here;
  // one of a cancelled op (its cancellation) is not.
  template <class T>
  Bounded<T> block_on_bounded(Task<T> op, std::chrono::steady_clock::duration bound) {
    check_not_worker();
    // The calling thread keeps the time: an op that ends in time costs no timer on the runtime
    // and no extra turn of its workers.
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    struct Outcome {
      std::exception_ptr failure;
      std::optional<Value> value;
    };
    std::promise<Outcome> promise;
    auto future = promise.get_future();
    // Set before the outcome: once the outcome is set this frame may be gone.
    std::promise<void> ended;
    const std::shared_future<void> ended_future = ended.get_future().share();
    auto strand = asio::make_strand(executor());
    auto cancel = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(strand, wrap_value(std::move(op)),
                   asio::bind_cancellation_slot(
                       cancel->slot(),
                       [&promise, &ended](std::exception_ptr failure, std::optional<Value> value) {
                         ended.set_value();
                         promise.set_value(Outcome{failure, std::move(value)});
                       }));
    const bool in_time = bound_clock_ ? bound_clock_(ended_future, bound)
                                      : ended_future.wait_for(bound) == std::future_status::ready;
    // A signal is emitted on the strand its task runs on.
    if (!in_time) asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::all); });
    Outcome outcome = future.get();  // the op has unwound, however it ended
    if (in_time && outcome.failure) std::rethrow_exception(outcome.failure);
    if (outcome.failure) return Bounded<T>{std::nullopt, false};
    return Bounded<T>{std::move(outcome.value), in_time};
  }

  // Bounded blocking entry: the op's result, or none when `bound` elapsed first; the op is then
  // cancelled where it stands and has unwound when this returns, and a result it came to after
  // the bound is dropped. For a void op the result is whether it finished in time.
  template <class T>
  auto block_on_for(Task<T> op, std::chrono::steady_clock::duration bound) {
    Bounded<T> outcome = block_on_bounded(std::move(op), bound);
    if constexpr (std::is_void_v<T>) {
      return outcome.in_time;
    } else {
      return outcome.in_time ? std::move(outcome.value) : std::optional<T>();
    }
  }

 private:
  void check_not_worker();
  // co_spawn hands a default-constructed value with a failure; optional makes any T fit, and a
  // void op gives an empty value.
  template <class T>
  static Task<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> wrap_value(
      Task<T> op) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_return std::monostate{};
    } else {
      co_return std::optional<T>(co_await std::move(op));
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  BoundClock bound_clock_;  // none: the steady clock
};

}  // namespace yav::quic
