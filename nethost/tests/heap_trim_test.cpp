// The trim of the heap after connections close: asks that come together share one trim, no ask
// can keep later ones from trimming, and the trim runs on a thread of its own.

#include "nethost/heap_trim.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "quic/runtime.hpp"

namespace yav::nethost {
namespace {

using namespace std::chrono_literals;

// Counts the trims and notes the name of the thread that ran the last one.
class TrimProbe {
 public:
  std::function<void()> trim() {
    return [this] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mutex_);
      ++trims_;
      thread_ = name;
      changed_.notify_all();
    };
  }

  // Waits, within `bound`, until `count` trims have run.
  bool wait_for(int count, std::chrono::milliseconds bound = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return trims_ >= count; });
  }

  std::string thread() {
    std::lock_guard lock(mutex_);
    return thread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int trims_ = 0;
  std::string thread_;
};

// An ask made in a task of a runtime that is gone long before the trim is due still trims, and
// so does the next ask after that trim: no task's fate keeps a trim from coming.
TEST(HeapTrim, AnAskFromARuntimeThatIsGoneStillTrimsAndTheNextAskTrimsAgain) {
  TrimProbe probe;
  HeapTrim trim(200ms, probe.trim());
  {
    quic::Runtime gone(1, "yav-test-gone");
    EXPECT_TRUE(
        gone.block_on([](HeapTrim& trim) -> quic::Task<bool> { co_return trim.schedule(); }(trim)));
  }
  EXPECT_TRUE(probe.wait_for(1));
  EXPECT_TRUE(trim.schedule());
  EXPECT_TRUE(probe.wait_for(2));
}

// While a trim is due, further asks share it.
TEST(HeapTrim, AsksWhileATrimIsDueShareIt) {
  TrimProbe probe;
  {
    HeapTrim trim(1h, probe.trim());
    EXPECT_TRUE(trim.schedule());
    EXPECT_FALSE(trim.schedule());
    EXPECT_FALSE(trim.schedule());
  }
  // Dropped with its trim still due, without waiting for it.
  EXPECT_FALSE(probe.wait_for(1, 0ms));
}

TEST(HeapTrim, TheTrimRunsOffTheRuntimesWorkers) {
  TrimProbe probe;
  HeapTrim trim(1ms, probe.trim());
  quic::Runtime runtime(2, "yav-broker-net");
  runtime.spawn([](HeapTrim& trim) -> quic::Task<void> {
    (void)trim.schedule();
    co_return;
  }(trim));
  ASSERT_TRUE(probe.wait_for(1));
  EXPECT_EQ(probe.thread(), "yav-heap-trim");
}

}  // namespace
}  // namespace yav::nethost
