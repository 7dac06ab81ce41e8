#include "nethost/heap_trim.hpp"

#include <malloc.h>

#include <system_error>
#include <utility>

#include "base/thread.hpp"

namespace yav::nethost {

HeapTrim::HeapTrim(std::chrono::milliseconds delay, std::function<void()> trim)
    : delay_(delay), trim_(std::move(trim)) {}

HeapTrim::~HeapTrim() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool HeapTrim::schedule() {
  {
    std::lock_guard lock(mutex_);
    if (due_ || stopping_) return false;
    if (!thread_.joinable()) {
      try {
        thread_ = base::spawn_thread("yav-heap-trim", [this] { run(); });
      } catch (const std::system_error&) {
        return false;  // no thread now: nothing is due, so a later ask starts one
      }
    }
    due_ = std::chrono::steady_clock::now() + delay_;
  }
  wake_.notify_all();
  return true;
}

void HeapTrim::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (!due_) {
      wake_.wait(lock);
    } else if (std::chrono::steady_clock::now() < *due_) {
      wake_.wait_until(lock, *due_);
    } else {
      // Cleared before the trim: a close during it asks for the next one.
      due_.reset();
      lock.unlock();
      trim_();
      lock.lock();
    }
  }
}

void schedule_heap_trim() {
  // Never destroyed: a connection that closes while the process exits still finds it.
  static HeapTrim* const process =
      new HeapTrim(std::chrono::seconds(2), [] { (void)::malloc_trim(0); });
  (void)process->schedule();
}

}  // namespace yav::nethost
