/*
 * Runs coroutines on a fixed set of threads that all serve one io_context. The work guard keeps
 * idle workers inside run until the destructor stops them. Exceptions that escape a task or
 * handler end up in report_task_failure, and a thread-local flag marks worker threads so that
 * blocking entries can refuse them.
 */
#include "quic/runtime.hpp"

#include <asio/this_coro.hpp>
#include <cstdio>
#include <latch>
#include <system_error>

#include "base/thread.hpp"

namespace yav::quic {

namespace {
thread_local bool t_on_runtime_thread = false;
}

namespace detail {

void report_task_failure(std::exception_ptr failure) noexcept {
  if (!failure) return;
  try {
    // Rethrown to sort it by type; the handlers go from specific to general, since the first match
    // wins.
    std::rethrow_exception(failure);
  } catch (const base::InvariantViolation& violation) {
    base::report_invariant_violation(violation);
  } catch (const std::system_error& e) {
    // A task cancelled because its runtime is going away ends quietly.
    if (e.code() == asio::error::operation_aborted) return;
    std::fprintf(stderr, "task failed: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task failed\n");
  }
}

}  // namespace detail

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> with_timeout(Task<void> op, std::chrono::steady_clock::duration bound) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  // The index names the side that won: 0 is the op, 1 the timer. The loser is cancelled.
  co_return outcome.index() == 0;
}

Runtime::Runtime(std::size_t workers, const std::string& name)
    : io_(static_cast<int>(workers == 0 ? 1 : workers)), work_(io_.get_executor()) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  // The runtime is ready once every worker carries its name.
  std::latch named(static_cast<std::ptrdiff_t>(workers));
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this, name, &named] {
      base::set_thread_name(name);
      t_on_runtime_thread = true;
      named.count_down();
      // A handler that throws is a task entry that failed to catch; report it and keep serving.
      for (;;) {
        try {
          // Returns once the context is stopped. After a handler has thrown, run may be called
          // again without a restart.
          io_.run();
          return;
        } catch (...) {
          detail::report_task_failure(std::current_exception());
        }
      }
    });
  }
  named.wait();
}

Runtime::~Runtime() {
  work_.reset();
  // Drops queued work instead of finishing it. The joins come next, so no worker still uses io_
  // when the members are destroyed.
  io_.stop();
  for (auto& t : threads_) t.join();
}

bool Runtime::on_worker() noexcept { return t_on_runtime_thread; }

void Runtime::check_not_worker() {
  // The flag is shared by all runtimes, so a worker of one can't block on another either.
  if (t_on_runtime_thread) {
    base::invariant_violation("blocking entry used from a runtime worker thread");
  }
}

}  // namespace yav::quic
