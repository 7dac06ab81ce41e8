#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "quic/async_mutex.hpp"
#include "quic/notify.hpp"
#include "quic/runtime.hpp"
#include "quic/semaphore.hpp"
#include "quic/tests/test_support.hpp"

namespace yav::quic {
namespace {

using namespace std::chrono_literals;
using testing::yield_until;

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderAndACancelledOneIsSkipped) {
  Runtime rt(2, "yav-sync-test");
  AsyncMutex<std::vector<int>> mutex;
  Notify finished;
  std::atomic<int> locked{0};
  rt.block_on([&]() -> Task<void> {
    auto ex = rt.executor();
    auto held = co_await mutex.lock();
    for (int i = 0; i < 5; ++i) {
      if (i == 2) {
        // This waiter gives up while queued; the hand-over must pass over it.
        auto give_up = [&]() -> Task<void> {
          auto lock_once = [&]() -> Task<void> {
            auto g = co_await mutex.lock();
            g->push_back(-1);
          };
          bool got = co_await with_timeout(lock_once(), 1ms);
          EXPECT_FALSE(got);
          finished.notify_one();
        };
        spawn_task(ex, give_up());
        co_await finished.notified();
        continue;
      }
      spawn_task(ex,
                 [](AsyncMutex<std::vector<int>>& mutex, Notify& finished, std::atomic<int>& locked,
                    int i) -> Task<void> {
                   {
                     auto g = co_await mutex.lock();
                     g->push_back(i);
                   }
                   // Unlocked before counting, so the final try_lock cannot find it held.
                   ++locked;
                   finished.notify_one();
                 }(mutex, finished, locked, i));
      const std::size_t queued = static_cast<std::size_t>(i < 2 ? i + 1 : i);
      EXPECT_TRUE(co_await yield_until([&] { return mutex.waiting() == queued; })) << i;
    }
    { auto released = std::move(held); }
    // Notifications that come while nobody waits leave a single permit, so count the lockers
    // rather than the wake-ups.
    while (locked.load() < 4) co_await finished.notified();
  }());
  auto g = mutex.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, (std::vector<int>{0, 1, 3, 4}));
}

TEST(Semaphore, TryAcquireTakesOnlyFreePermitsAndDroppedPermitsReturn) {
  Semaphore gate(1);
  auto first = gate.try_acquire();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(gate.try_acquire().has_value());
  EXPECT_EQ(gate.available(), 0u);
  { auto released = std::move(*first); }
  first.reset();
  EXPECT_EQ(gate.available(), 1u);
  auto again = gate.try_acquire();
  EXPECT_TRUE(again.has_value());
}

TEST(Semaphore, AReleasedPermitGoesToTheWaiter) {
  Runtime rt(2, "yav-sync-test");
  Semaphore gate(1);
  rt.block_on([&]() -> Task<void> {
    auto ex = rt.executor();
    std::optional<Semaphore::Permit> held(co_await gate.acquire());
    std::atomic<bool> got{false};
    Notify done;
    auto waiter = [&]() -> Task<void> {
      {
        auto p = co_await gate.acquire();
        got = true;
      }
      // The permit goes back before the main task is told, or it could look before the drop.
      done.notify_one();
    };
    spawn_task(ex, waiter());
    EXPECT_TRUE(co_await yield_until([&] { return gate.waiting() == 1; }));
    // A queued waiter comes first: try_acquire must not jump the queue.
    EXPECT_FALSE(gate.try_acquire().has_value());
    held.reset();
    co_await done.notified();
    EXPECT_TRUE(got);
  }());
  EXPECT_EQ(gate.available(), 1u);
}

TEST(Notify, APermitIsKeptForTheNextWaiterAndNotifyWaitersWakesAll) {
  Runtime rt(2, "yav-sync-test");
  Notify notify;
  notify.notify_one();
  EXPECT_TRUE(rt.block_on_for(notify.notified(), 10s));
  // The permit was used up.
  EXPECT_FALSE(rt.block_on_for(notify.notified(), 10ms));

  rt.block_on([&]() -> Task<void> {
    auto ex = rt.executor();
    std::atomic<int> woken{0};
    Notify all_done;
    auto waiter = [&]() -> Task<void> {
      co_await notify.notified();
      if (++woken == 3) all_done.notify_one();
    };
    for (int i = 0; i < 3; ++i) spawn_task(ex, waiter());
    // Every waiter must be parked before notify_waiters, which leaves no permit behind.
    EXPECT_TRUE(co_await yield_until([&] { return notify.waiting() == 3; }));
    notify.notify_waiters();
    co_await all_done.notified();
    EXPECT_EQ(woken, 3);
  }());
}

}  // namespace
}  // namespace yav::quic
