#include "xfer/progress_writer.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/thread.hpp"

namespace yav::xfer {

using Clock = std::chrono::steady_clock;

struct ProgressWriter::File {
  File(std::filesystem::path folder, bool receiving)
      : folder(std::move(folder)), receiving(receiving) {}

  const std::filesystem::path folder;
  const bool receiving;

  // Held for every write of this file, so two never race on its temporary name.
  std::mutex write_mutex;
  // Under write_mutex: the seq of the record in the file.
  std::uint64_t written_seq = 0;

  // Under the writer's mutex.
  std::optional<store::XferProgress> pending;  // the newest record not yet taken for writing
  std::uint64_t pending_seq = 0;
  std::uint64_t last_seq = 0;    // records posted so far
  Clock::time_point not_before;  // the earliest time of the next write while active
  bool queued = false;           // in queued_
  bool in_flight = false;        // the thread has taken a record and not yet written it
};

ProgressWriter::ProgressWriter(Clock::duration interval) : interval_(interval) {}

ProgressWriter::~ProgressWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

ProgressWriter& ProgressWriter::process() {
  // Never destroyed: a transfer may still post while the process ends.
  static ProgressWriter* const writer = new ProgressWriter();
  return *writer;
}

void ProgressWriter::write(File& file, const store::XferProgress& record, std::uint64_t seq) {
  {
    std::lock_guard lock(file.write_mutex);
    // A newer record got there first (a settled one, written by its poster).
    if (seq <= file.written_seq) return;
    // The folder is made only when the file cannot be put in it: it is there for every record
    // but a transfer's first in a new folder, or after someone removed it.
    auto replaced = store::replace_xfer_progress(file.folder, file.receiving, record);
    if (!replaced && replaced.error().kind == base::IoErrorKind::not_found) {
      (void)store::write_xfer_progress(file.folder, file.receiving, record);
    }
    file.written_seq = seq;
  }
  std::lock_guard lock(mutex_);
  file.not_before = Clock::now() + interval_;
}

void ProgressWriter::post(const std::shared_ptr<File>& file, store::XferProgress record,
                          bool settled) {
  std::unique_lock lock(mutex_);
  const std::uint64_t seq = ++file->last_seq;
  if (settled) {
    file->pending.reset();
    lock.unlock();
    write(*file, record, seq);
    return;
  }
  if (!worker_.joinable() && !worker_gone_) {
    try {
      worker_ = std::thread([this] {
        base::set_thread_name("yav-progress");
        base::run_guarded([this] { run(); });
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
    write(*file, record, seq);
    return;
  }
  // A transfer's first record waits an interval too: one that ends within it has only its last
  // record written.
  if (seq == 1) file->not_before = Clock::now() + interval_;
  file->pending = std::move(record);
  file->pending_seq = seq;
  // A file already queued is written with whatever record is newest when its turn comes; the
  // thread is woken only when it would otherwise look too late.
  if (!file->queued) {
    file->queued = true;
    queued_.push_back(file);
    if (file->not_before < worker_looks_at_) changed_.notify_all();
  }
}

std::optional<std::pair<store::XferProgress, std::uint64_t>> ProgressWriter::take_last(File& file) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !file.in_flight || worker_gone_; });
  if (!file.pending) return std::nullopt;
  auto last = std::pair{std::move(*file.pending), file.pending_seq};
  file.pending.reset();
  return last;
}

void ProgressWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queued_.empty()) {
      if (stopping_) return;
      worker_looks_at_ = Clock::time_point::max();
      changed_.wait(lock);
      worker_looks_at_ = Clock::time_point::min();
      continue;
    }
    const auto next = std::min_element(queued_.begin(), queued_.end(), [](auto& a, auto& b) {
      return a->not_before < b->not_before;
    });
    // Stopping writes what waits at once: its files are already gone, having written their own.
    if (!stopping_ && (*next)->not_before > Clock::now()) {
      worker_looks_at_ = (*next)->not_before;
      changed_.wait_until(lock, worker_looks_at_);
      worker_looks_at_ = Clock::time_point::min();
      continue;
    }
    const std::shared_ptr<File> file = std::move(*next);
    *next = std::move(queued_.back());
    queued_.pop_back();
    file->queued = false;
    if (!file->pending) continue;  // taken by its poster or its owner
    const store::XferProgress record = std::move(*file->pending);
    const std::uint64_t seq = file->pending_seq;
    file->pending.reset();
    file->in_flight = true;
    lock.unlock();
    write(*file, record, seq);
    lock.lock();
    file->in_flight = false;
    changed_.notify_all();
  }
}

ProgressFile::ProgressFile(ProgressWriter& writer, std::filesystem::path folder, bool receiving)
    : writer_(writer),
      file_(std::make_shared<ProgressWriter::File>(std::move(folder), receiving)) {}

ProgressFile::~ProgressFile() {
  if (auto last = writer_.take_last(*file_)) writer_.write(*file_, last->first, last->second);
}

void ProgressFile::post(store::XferProgress record, bool settled) {
  writer_.post(file_, std::move(record), settled);
}

}  // namespace yav::xfer
