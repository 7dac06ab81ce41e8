#pragma once

// Giving back to the system the heap that ended connections freed. The allocator keeps what
// closed connections freed (some 150 KiB each) for reuse rather than giving it back, so a node
// that once held thousands of connections would stay that large.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace yav::nethost {

// One trim a while after it is asked for; asks that come while one is due share it. The trims
// run on a thread of its own, "yav-heap-trim", started with the first ask: a trim can take long
// on a large heap and must hold up no network task, and no task's fate can lose or block an ask.
class HeapTrim {
 public:
  HeapTrim(std::chrono::milliseconds delay, std::function<void()> trim);
  // A trim that is due is dropped; one that runs is waited for.
  ~HeapTrim();
  HeapTrim(const HeapTrim&) = delete;
  HeapTrim& operator=(const HeapTrim&) = delete;

  // Asks for a trim `delay` from now: true when this ask made one due, false when it shares the
  // one due already (or no thread could be started for it, which the next ask tries again). Any
  // thread; it never waits for a trim.
  bool schedule();

 private:
  void run();

  const std::chrono::milliseconds delay_;
  const std::function<void()> trim_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  bool stopping_ = false;
  std::thread thread_;
};

// The process's trim: 2 s after a connection closes, long enough for the endpoint to let go of
// its state after the closing linger and for a burst of closes to share one trim.
void schedule_heap_trim();

}  // namespace yav::nethost
