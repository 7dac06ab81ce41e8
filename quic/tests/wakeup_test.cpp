#include "quic/wakeup.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "quic/runtime.hpp"

namespace yav::quic {
namespace {

using namespace std::chrono_literals;

// Holds a post that a firing thread makes, once armed, until the test lets it go.
struct PostGate {
  std::atomic<bool> armed{false};
  std::promise<void> entered;
  std::shared_future<void> entered_future = entered.get_future().share();
  std::promise<void> released;
  std::shared_future<void> released_future = released.get_future().share();
  std::atomic<bool> in_post{false};
};

// An executor of the runtime's context whose every post, while its gate is armed, waits at the
// gate first.
class GatedExecutor {
 public:
  GatedExecutor(Executor inner, std::shared_ptr<PostGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  GatedExecutor require(asio::execution::blocking_t::never_t) const { return *this; }

  template <class F>
  void execute(F&& f) const {
    if (gate_->armed.exchange(false)) {
      gate_->in_post = true;
      gate_->entered.set_value();
      (void)gate_->released_future.wait_for(10s);
      inner_.execute(std::forward<F>(f));
      gate_->in_post = false;
      return;
    }
    inner_.execute(std::forward<F>(f));
  }

  bool operator==(const GatedExecutor& other) const noexcept {
    return inner_ == other.inner_ && gate_ == other.gate_;
  }
  bool operator!=(const GatedExecutor& other) const noexcept { return !(*this == other); }

 private:
  Executor inner_;
  std::shared_ptr<PostGate> gate_;
};

// A service made before the wakeups' own, so the context shuts it down after theirs: what it
// sees at its shutdown is what the wakeups' shutdown left behind.
class AfterGuard : public asio::execution_context::service {
 public:
  using key_type = AfterGuard;
  static inline asio::execution_context::id id;
  explicit AfterGuard(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  std::shared_ptr<PostGate> gate;
  std::promise<bool> post_under_way_at_shutdown;

 private:
  void shutdown() override {
    post_under_way_at_shutdown.set_value(gate->in_post);
    // Whatever the answer, the post ends before the context it goes to does.
    (void)gate->released_future.wait_for(10s);
    while (gate->in_post) std::this_thread::yield();
  }
};

// Tells, once, which thread shuts the context down, as the wakeups' guard reaches its parked
// coroutines: it lets its I/O owners go just before it takes them.
class ShutdownMark : public IoOwner {
 public:
  void release_io() noexcept override { reached_.set_value(::gettid()); }
  std::future<pid_t> reached() { return reached_.get_future(); }

 private:
  std::promise<pid_t> reached_;
};

// Whether the thread `tid` of this process waits in the kernel on a lock (a futex); none when the
// kernel does not say.
std::optional<bool> waits_on_a_lock(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;  // the call it is in, by number, or "running"
  if (!(file >> first)) return std::nullopt;
  return first == std::to_string(SYS_futex);
}

TEST(Wakeup, AFireFromAnotherThreadEndsItsPostBeforeTheContextShutsDown) {
  if (!waits_on_a_lock(::gettid()))
    GTEST_SKIP() << "the kernel does not show what call a thread is in";
  std::optional<Runtime> rt;
  rt.emplace(1, "yav-wakeup-test");
  asio::execution_context& context = asio::query(rt->executor(), asio::execution::context);
  ASSERT_FALSE(asio::has_service<ContextGuard>(context));
  auto gate = std::make_shared<PostGate>();
  auto& after = asio::use_service<AfterGuard>(context);
  after.gate = gate;
  auto at_shutdown = after.post_under_way_at_shutdown.get_future();

  auto wakeup = Wakeup::make();
  asio::co_spawn(
      Executor(GatedExecutor(rt->executor(), gate)),
      [](std::shared_ptr<Wakeup> wakeup) -> Task<void> { co_await wakeup->wait(); }(wakeup),
      asio::detached);
  // One worker: a task spawned after the wait has parked runs after it.
  rt->block_on([]() -> Task<void> { co_return; }());
  auto mark = std::make_shared<ShutdownMark>();
  asio::use_service<ContextGuard>(context).add_owner(mark);
  auto shutting_down = mark->reached();

  gate->armed = true;
  std::thread firer([wakeup] { (void)wakeup->claim_and_fire(); });
  ASSERT_EQ(gate->entered_future.wait_for(10s), std::future_status::ready);
  // The fire has taken the parked coroutine and is posting it; now the runtime goes away.
  std::thread destroyer([&rt] { rt.reset(); });
  const bool marked = shutting_down.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(marked) << "the shutdown never reached the wakeups' guard";
  const pid_t destroyer_tid = marked ? shutting_down.get() : 0;
  // The post is held until the shutdown has either got past the wakeups' guard, which it must
  // not while the post is under way, or stands waiting on the wakeup's lock, which the post holds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (marked && at_shutdown.wait_for(0s) != std::future_status::ready &&
         !waits_on_a_lock(destroyer_tid).value_or(false) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  gate->released.set_value();
  firer.join();
  destroyer.join();
  EXPECT_FALSE(at_shutdown.get());
}

}  // namespace
}  // namespace yav::quic
