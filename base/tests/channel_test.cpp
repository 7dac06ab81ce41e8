/*
 * Checks what the two ends of a channel report to each other: order and refusal at capacity, and
 * what each end sees once the other is gone. Ends are dropped by moving them into a short-lived
 * local, since that object's destructor is what closes its side. Apart from the last test
 * everything runs on one thread, so the short timeouts there decide only how long an empty queue
 * is waited on.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace yav::base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedRefusesWhenFullAndKeepsOrder) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_EQ(tx.send(1), SendStatus::ok);
  EXPECT_EQ(tx.send(2), SendStatus::ok);
  EXPECT_EQ(tx.send(3), SendStatus::full);
  EXPECT_EQ(rx.recv_timeout(0ms).item, 1);
  EXPECT_EQ(tx.send(4), SendStatus::ok);
  EXPECT_EQ(rx.recv_timeout(0ms).item, 2);
  EXPECT_EQ(rx.recv_timeout(0ms).item, 4);
  EXPECT_EQ(rx.recv_timeout(1ms).status, RecvStatus::timed_out);
}

TEST(Channel, UnboundedNeverFull) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(tx.send(i), SendStatus::ok);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(rx.try_recv().item, i);
}

TEST(Channel, ReceiverSeesDisconnectAfterDrainWhenEverySenderIsGone) {
  auto [tx, rx] = unbounded_channel<int>();
  {
    Sender<int> copy = tx;
    copy.send(7);
  }
  EXPECT_EQ(rx.recv_timeout(0ms).item, 7);
  EXPECT_EQ(rx.recv_timeout(1ms).status, RecvStatus::timed_out);  // `tx` still lives
  { Sender<int> gone = std::move(tx); }
  EXPECT_EQ(rx.recv().status, RecvStatus::disconnected);
}

TEST(Channel, SendAfterReceiverDroppedIsClosed) {
  auto [tx, rx] = bounded_channel<int>(4);
  { Receiver<int> gone = std::move(rx); }
  EXPECT_FALSE(tx.is_open());
  EXPECT_EQ(tx.send(1), SendStatus::closed);
}

TEST(Channel, BlockedReceiverWakesForAnItemFromAnotherThread) {
  auto [tx, rx] = bounded_channel<int>(1);
  std::thread producer([tx = std::move(tx)]() mutable { tx.send(42); });
  // The long timeout is only a limit: a lost wake-up fails the test instead of hanging it. The
  // item may arrive before or after the wait begins.
  auto got = rx.recv_timeout(10s);
  producer.join();
  EXPECT_EQ(got.status, RecvStatus::item);
  EXPECT_EQ(got.item, 42);
}

}  // namespace
}  // namespace yav::base
