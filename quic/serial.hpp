#pragma once

// A serial executor: handlers run one at a time, in the order they were handed over, on the
// threads of an inner executor, as on a strand. Unlike a strand, it also lets any thread run a
// function in its place at once while no handler runs or waits (`try_run`). A thread outside the
// runtime then does quick work on what the executor guards without waking a worker for it: on a
// virtual machine, waking a worker whose processor sleeps costs more than the work.

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "quic/runtime.hpp"
#include "quic/wakeup.hpp"

namespace yav::quic {

class SerialContext final : public IoOwner, public std::enable_shared_from_this<SerialContext> {
 public:
  using Handler = std::move_only_function<void()>;

  // Handlers run on `inner`; once its context shuts down, they are dropped unrun.
  [[nodiscard]] static std::shared_ptr<SerialContext> make(Executor inner);

  // Queues `handler` behind every handler queued before it; never runs it before returning.
  void post(Handler handler);

  // Runs `f` now on the calling thread, when no handler runs or waits, and gives true; the
  // handlers queued meanwhile then run on the inner executor. Gives false, having run nothing,
  // otherwise.
  template <class F>
  bool try_run(F&& f) {
    if (!begin_turn()) return false;
    Turn turn(*this);
    std::forward<F>(f)();
    return true;
  }

  // True on a thread that runs this executor's handler or `try_run` function now.
  [[nodiscard]] bool running_in_this_thread() const;
  // True on a thread that runs the inner executor's handlers now.
  [[nodiscard]] bool on_inner_thread() const;
  [[nodiscard]] asio::execution_context& context() const;

  void release_io() noexcept override;

  // Only make() builds one, so that none misses the shut-down of its inner context.
  class Key {
    friend class SerialContext;
    Key() = default;
  };
  SerialContext(Key, Executor inner);

 private:
  // Marks the thread as running this executor while it lives; its end ends the turn.
  class Turn {
   public:
    explicit Turn(SerialContext& owner);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    // The turn's handlers; those from `next` on were not run yet and are queued again, ahead of
    // the rest, if the turn ends early (a handler threw).
    std::vector<Handler> handlers;
    std::size_t next = 0;

   private:
    SerialContext& owner_;
    const SerialContext* outer_;
  };

  bool begin_turn();
  void end_turn(Turn& turn);
  void drain();
  void schedule();

  const Executor inner_;
  // The inner executor when it is a plain io_context's, whose threads may run handlers at once.
  const asio::io_context::executor_type* const inner_io_;
  mutable std::mutex mutex_;
  // The handlers waiting, oldest first, and an empty list that keeps its memory: a turn takes the
  // one and gives the other back, so no turn allocates once the lists have grown.
  std::vector<Handler> queue_;
  std::vector<Handler> spare_;
  bool active_ = false;  // a turn runs or is scheduled
  bool closed_ = false;  // the inner context has shut down
};

// The asio executor of a SerialContext. As on a strand, by default (blocking.possibly) a handler
// runs at once when the executor already runs on this thread, or when nothing runs or waits on it
// and this thread is a worker of the inner executor (where the handler would run anyway); `post`
// and blocking.never always queue it.
class SerialExecutor {
 public:
  explicit SerialExecutor(std::shared_ptr<SerialContext> context, bool never = false)
      : context_(std::move(context)), never_(never) {}

  template <class F>
  void execute(F&& f) const {
    if (!never_) {
      if (context_->running_in_this_thread()) {
        std::forward<F>(f)();
        return;
      }
      if (context_->on_inner_thread() && context_->try_run(f)) return;
    }
    context_->post(SerialContext::Handler(std::forward<F>(f)));
  }

  [[nodiscard]] SerialExecutor require(asio::execution::blocking_t::never_t) const {
    return SerialExecutor(context_, true);
  }
  [[nodiscard]] SerialExecutor require(asio::execution::blocking_t::possibly_t) const {
    return SerialExecutor(context_, false);
  }
  [[nodiscard]] asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                  : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  [[nodiscard]] asio::execution_context& query(asio::execution::context_t) const noexcept {
    return context_->context();
  }

  [[nodiscard]] SerialContext& context() const { return *context_; }

  friend bool operator==(const SerialExecutor& a, const SerialExecutor& b) noexcept {
    return a.context_ == b.context_ && a.never_ == b.never_;
  }
  friend bool operator!=(const SerialExecutor& a, const SerialExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  std::shared_ptr<SerialContext> context_;
  bool never_;
};

}  // namespace yav::quic
