/*
 * Checks the runtime's blocking entries, its worker threads and its task set with real threads and
 * waits. A test hands a coroutine to an entry such as block_on from the plain test thread and
 * checks what comes back: a value, a rethrown violation, or an empty result once the bound has
 * passed. Ops that must not finish wait on a Notify that nobody signals, and guards in their
 * frames show whether cancelling unwound them. The TaskSet tests run inside block_on, since a set
 * needs the executor of a running coroutine.
 */
#include "quic/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/invariant.hpp"
#include "quic/notify.hpp"
#include "quic/task_set.hpp"
#include "quic/tests/test_support.hpp"

namespace yav::quic {
namespace {

using namespace std::chrono_literals;

// Sets a flag when the frame that holds it is destroyed, to see that a cancelled op unwound.
struct Unwound {
  // Atomic because a worker may destroy the frame while the test thread reads the flag, which must
  // outlive that frame.
  std::atomic<bool>* flag;
  ~Unwound() { flag->store(true); }
};

TEST(Runtime, WorkersCarryTheirNameAndLeaveWithTheRuntime) {
  {
    // The inner scope ends the runtime before the second count. The name has 11 characters, within
    // the 15 that Linux keeps of a thread name; a longer one would be cut and match nothing.
    Runtime rt(2, "yav-rt-test");
    EXPECT_EQ(testing::live_threads_named("yav-rt-test"), 2);
    EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 42; }()), 42);
  }
  EXPECT_EQ(testing::live_threads_named("yav-rt-test"), 0);
}

TEST(Runtime, BlockOnRethrowsAnInvariantViolationOfTheOp) {
  Runtime rt(2, "yav-rt-test");
  EXPECT_THROW(rt.block_on([]() -> Task<int> {
    base::invariant_violation("Thing serializes");
    // This co_return makes the lambda a coroutine. Without it the violation would be thrown on the
    // test thread while the argument is built, and block_on would have nothing to rethrow.
    co_return 0;
  }()),
               base::InvariantViolation);
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 1; }()), 1);
}

TEST(Runtime, OnlyItsWorkersAreWorkers) {
  Runtime rt(1, "yav-rt-test");
  EXPECT_FALSE(Runtime::on_worker());
  EXPECT_TRUE(rt.block_on([]() -> Task<bool> { co_return Runtime::on_worker(); }()));
  // Starts out true, so the expected false must come from the thread; the join makes the plain
  // bool fit to read afterwards.
  bool on_plain_thread = true;
  std::thread([&] { on_plain_thread = Runtime::on_worker(); }).join();
  EXPECT_FALSE(on_plain_thread);
}

TEST(Runtime, BlockingEntryFromAWorkerIsRefused) {
  Runtime rt(1, "yav-rt-test");
  // The inner call would block the one worker that has to run its op, and so wait forever. Its
  // violation leaves the outer op and is rethrown here by the outer block_on.
  EXPECT_THROW(rt.block_on([&rt]() -> Task<int> {
    co_return rt.block_on([]() -> Task<int> { co_return 1; }());
  }()),
               base::InvariantViolation);
}

TEST(Runtime, BoundedCallReturnsAtItsBoundAndTheNextCallWorks) {
  Runtime rt(2, "yav-rt-test");
  std::atomic<bool> unwound{false};
  Notify never;
  auto started = std::chrono::steady_clock::now();
  auto result = rt.block_on_for(
      [&]() -> Task<int> {
        Unwound guard{&unwound};
        co_await never.notified();
        co_return 1;
      }(),
      100ms);
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(unwound.load()) << "the losing op was not cancelled where it stood";
  // The lower limit shows that the call waited out its bound; the upper one is loose, so that a
  // slow machine does not fail the test.
  EXPECT_GE(elapsed, 100ms);
  EXPECT_LT(elapsed, 5s);

  auto next = rt.block_on_for([]() -> Task<int> { co_return 7; }(), 100ms);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, 7);
  EXPECT_TRUE(rt.block_on_for([]() -> Task<void> { co_return; }(), 1s));
}

TEST(Runtime, ABoundedCallCanHandBackAResultThatCameJustPastItsBound) {
  Runtime rt(2, "yav-rt-test");
  constexpr auto kBound = 20ms;
  // Busy on its thread, past its last wait, until long after the bound: the cancel finds nothing
  // left to cancel, and what the op did stands.
  auto busy_past_the_bound = [](std::chrono::steady_clock::time_point until) -> Task<int> {
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    co_return 7;
  };
  // The op spins until 20 * 20 ms = 400 ms from here, some 380 ms past the bound, so the value is
  // there although in_time is false.
  auto late = rt.block_on_bounded(
      busy_past_the_bound(std::chrono::steady_clock::now() + 20 * kBound), kBound);
  EXPECT_FALSE(late.in_time);
  ASSERT_TRUE(late.value.has_value());
  EXPECT_EQ(*late.value, 7);
  // The plain bounded entry drops it.
  EXPECT_FALSE(
      rt.block_on_for(busy_past_the_bound(std::chrono::steady_clock::now() + 20 * kBound), kBound));

  // An op cancelled where it waits has no result to hand back.
  Notify never;
  auto cancelled = rt.block_on_bounded(never.notified(), kBound);
  EXPECT_FALSE(cancelled.in_time);
  EXPECT_FALSE(cancelled.value.has_value());
  auto in_time = rt.block_on_bounded([]() -> Task<int> { co_return 3; }(), 1s);
  EXPECT_TRUE(in_time.in_time);
  EXPECT_EQ(in_time.value, 3);
}

// The bounded entries keep the time of their runtime's clock, which a test may set: one that is
// over at once cancels an op however long its bound, one that stands still lets an op take as
// long as it needs, past a bound of nothing.
TEST(Runtime, ABoundedCallKeepsTheTimeOfItsRuntimesClock) {
  Runtime rt(2, "yav-rt-test");
  rt.set_bound_clock([](const std::shared_future<void>&, auto) { return false; });
  Notify never;
  std::atomic<bool> unwound{false};
  auto cancelled = rt.block_on_bounded(
      [&]() -> Task<int> {
        Unwound guard{&unwound};
        co_await never.notified();
        co_return 1;
      }(),
      24h);
  EXPECT_FALSE(cancelled.in_time);
  EXPECT_FALSE(cancelled.value.has_value());
  EXPECT_TRUE(unwound.load());

  // The op waits until the clock has begun to wait for it.
  Notify go;
  // The clock must notify before it waits: the op cannot end until go is signalled, so the other
  // order would leave the two waiting for each other. The bound of 0 ms has no effect, as this
  // clock ignores its second argument.
  rt.set_bound_clock([&go](const std::shared_future<void>& ended, auto) {
    go.notify_one();
    ended.wait();
    return true;
  });
  auto in_time = rt.block_on_bounded(
      [&]() -> Task<int> {
        co_await go.notified();
        co_return 3;
      }(),
      0ms);
  EXPECT_TRUE(in_time.in_time);
  EXPECT_EQ(in_time.value, 3);
}

TEST(Runtime, AViolationEndsOnlyItsTask) {
  // One worker runs the tasks in the order they were spawned, so the report is out before the
  // second task finishes.
  Runtime rt(1, "yav-rt-test");
  Notify done;
  ::testing::internal::CaptureStderr();
  rt.spawn([]() -> Task<void> {
    base::invariant_violation("PresenceLog lock poisoned");
    co_return;
  }());
  // The Notify is passed as a parameter, not captured: the lambda object is gone at the end of
  // this statement, while the task's frame lives on and keeps its parameters.
  rt.spawn([](Notify& done) -> Task<void> {
    done.notify_one();
    co_return;
  }(done));
  // The second task may notify before this wait begins; the Notify then keeps a permit, and the
  // wait ends at once.
  EXPECT_TRUE(rt.block_on_for(done.notified(), 10s));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("PresenceLog lock poisoned\n"), std::string::npos) << err;
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 3; }()), 3);
}

TEST(TaskSet, TasksAreTakenInTheOrderTheyFinish) {
  Runtime rt(2, "yav-rt-test");
  rt.block_on([]() -> Task<void> {
    Notify gates[3];
    TaskSet<int> set(co_await asio::this_coro::executor);
    for (int i = 0; i < 3; ++i) {
      set.spawn([](Notify& gate, int id) -> Task<int> {
        co_await gate.notified();
        co_return id;
      }(gates[i], i));
    }
    // One gate is opened per turn, so a single task can finish before next() is awaited. Opening 2
    // first tells finishing order from spawning order, which would give 0.
    for (int id : {2, 0, 1}) {
      gates[id].notify_one();
      auto got = co_await set.next();
      // A coroutine cannot use the ASSERT macros, which contain a plain return; hence the EXPECT
      // followed by co_return. The outer value says whether the set had a task left, the inner one
      // whether that task gave a result.
      EXPECT_TRUE(got.has_value());
      if (!got) co_return;
      EXPECT_TRUE(got->has_value());
      EXPECT_EQ(got->value_or(-1), id);
    }
    // With its three results taken, the set answers with nothing; if it waited for more, the test
    // would hang.
    EXPECT_FALSE((co_await set.next()).has_value());
  }());
}

TEST(TaskSet, AbortCancelsEveryRunningTaskWhereItStands) {
  Runtime rt(2, "yav-rt-test");
  std::atomic<int> unwound{0};
  rt.block_on([&]() -> Task<void> {
    Notify never;
    TaskSet<int> set(co_await asio::this_coro::executor);
    struct Count {
      std::atomic<int>* n;
      ~Count() { ++*n; }
    };
    for (int i = 0; i < 3; ++i) {
      set.spawn([](Notify& gate, std::atomic<int>* n) -> Task<int> {
        Count c{n};
        co_await gate.notified();
        co_return 1;
      }(never, &unwound));
    }
    // This task has no wait at which a cancel could take hold, so it must report its own failure
    // even though abort_all follows.
    set.spawn([]() -> Task<int> {
      base::invariant_violation("probe broke");
      co_return 0;
    }());
    set.abort_all();
    int cancelled = 0, panicked = 0;
    // Aborted tasks still hand in a result, so the loop drains four before next() comes back
    // empty. Each error text must match exactly, or it is counted in neither sum.
    while (auto got = co_await set.next()) {
      EXPECT_FALSE(got->has_value());
      if (got->has_value()) continue;
      if (got->error() == "task was cancelled") ++cancelled;
      if (got->error() == "task panicked: probe broke") ++panicked;
    }
    EXPECT_EQ(cancelled, 3);
    EXPECT_EQ(panicked, 1);
  }());
  EXPECT_EQ(unwound.load(), 3);
}

TEST(TaskSet, DroppingTheSetAbortsItsTasks) {
  Runtime rt(2, "yav-rt-test");
  std::atomic<bool> unwound{false};
  // Declared outside the coroutine, like the flag, because the task refers to both and may unwind
  // some turns after its set is gone.
  Notify never;
  rt.block_on([&]() -> Task<void> {
    {
      TaskSet<int> set(co_await asio::this_coro::executor);
      set.spawn([](std::atomic<bool>* flag, Notify& never) -> Task<int> {
        Unwound guard{flag};
        co_await never.notified();
        co_return 1;
      }(&unwound, never));
      // The condition is never true, so this just gives up ten turns, letting the task build its
      // guard and reach its wait before the set is dropped.
      co_await testing::yield_until([] { return false; }, 10);
    }
    EXPECT_TRUE(co_await testing::yield_until([&] { return unwound.load(); }));
  }());
}

TEST(Runtime, WithTimeoutGivesTheResultWhenInTime) {
  Runtime rt(1, "yav-rt-test");
  // The timeout is itself a coroutine here, so it must leave the single worker free to run the op
  // while it waits.
  auto got = rt.block_on(with_timeout([]() -> Task<int> { co_return 5; }(), 10s));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 5);
}

}  // namespace
}  // namespace yav::quic
