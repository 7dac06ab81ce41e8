#pragma once

// Giving back to the system the heap that ended connections freed. The allocator keeps what
// closed connections freed (some 150 KiB each) for reuse rather than giving it back, so a node
// that once held thousands of connections would stay that large.

#include <atomic>
#include <chrono>
#include <functional>

#include "quic/runtime.hpp"

namespace yav::nethost {

// One trim a while after it is asked for; asks that come while one is due share it.
class HeapTrim {
 public:
  HeapTrim(std::chrono::milliseconds delay, std::function<void()> trim);

  // Asks for a trim `delay` from now, unless one is due already. Any thread.
  void schedule(const quic::Executor& ex);

 private:
  quic::Task<void> trim_later();

  const std::chrono::milliseconds delay_;
  const std::function<void()> trim_;
  std::atomic<bool> scheduled_{false};
};

// The process's trim: 2 s after a connection closes, long enough for the endpoint to let go of
// its state after the closing linger and for a burst of closes to share one trim.
void schedule_heap_trim(const quic::Executor& ex);

}  // namespace yav::nethost
