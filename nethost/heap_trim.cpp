#include "nethost/heap_trim.hpp"

#include <malloc.h>

#include <utility>

namespace yav::nethost {

HeapTrim::HeapTrim(std::chrono::milliseconds delay, std::function<void()> trim)
    : delay_(delay), trim_(std::move(trim)) {}

void HeapTrim::schedule(const quic::Executor& ex) {
  if (scheduled_.exchange(true)) return;
  quic::spawn_task(ex, trim_later());
}

quic::Task<void> HeapTrim::trim_later() {
  // A runtime that stops meanwhile destroys the task: the next close schedules anew.
  struct Unschedule {
    std::atomic<bool>& scheduled;
    ~Unschedule() { scheduled.store(false); }
  } unschedule{scheduled_};
  co_await quic::sleep_for(delay_);
  scheduled_.store(false);
  trim_();
}

void schedule_heap_trim(const quic::Executor& ex) {
  static HeapTrim process(std::chrono::seconds(2), [] { (void)::malloc_trim(0); });
  process.schedule(ex);
}

}  // namespace yav::nethost
