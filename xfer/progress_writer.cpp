#include "xfer/progress_writer.hpp"

#include <system_error>
#include <utility>

#include "base/thread.hpp"

namespace yav::daemon {

ProgressWriter::ProgressWriter(std::filesystem::path folder, bool receiving)
    : folder_(std::move(folder)), receiving_(receiving) {}

ProgressWriter::~ProgressWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  // Only a worker that stopped abnormally leaves a record behind.
  if (pending_) write(*pending_);
}

void ProgressWriter::write(const store::XferProgress& record) const {
  (void)store::write_xfer_progress(folder_, receiving_, record);
}

void ProgressWriter::post(store::XferProgress record, bool settled) {
  std::unique_lock lock(mutex_);
  if (!worker_.joinable() && !worker_gone_) {
    try {
      worker_ = std::thread([this] {
        base::set_thread_name("yav-progress");
        base::run_guarded([this] { run(); });
        // Normally after the last write; after an invariant violation, no poster may wait on.
        std::lock_guard gone(mutex_);
        worker_gone_ = true;
        changed_.notify_all();
      });
    } catch (const std::system_error&) {
      worker_gone_ = true;
    }
  }
  if (worker_gone_) {
    lock.unlock();
    write(record);
    return;
  }
  pending_ = std::move(record);
  const std::uint64_t mine = ++posted_;
  changed_.notify_all();
  if (!settled) return;
  changed_.wait(lock, [&] { return written_ >= mine || worker_gone_; });
  if (written_ < mine && pending_) {
    const store::XferProgress left = std::move(*pending_);
    pending_.reset();
    lock.unlock();
    write(left);
  }
}

void ProgressWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return pending_ || stopping_; });
    if (!pending_) return;
    store::XferProgress record = std::move(*pending_);
    pending_.reset();
    const std::uint64_t taken = posted_;
    lock.unlock();
    write(record);
    lock.lock();
    written_ = taken;
    changed_.notify_all();
  }
}

}  // namespace yav::daemon
