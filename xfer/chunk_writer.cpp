/*
 * Passes chunks from a receiving thread to a writer thread through a ring of reused blocks and
 * writes them into the file with `pwrite`. A chunk goes into the block behind the newest held one,
 * outside the lock, and counts as held only afterwards; the writer thread takes the oldest, writes
 * it unlocked and then frees it. The ring's indices, the flags and the first failure are shared
 * under one mutex. A failure ends the thread and stays set, so later calls return it.
 */
#include "xfer/chunk_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/thread.hpp"
#include "xfer/xfer_receive.hpp"

namespace yav::xfer {

base::IoResult<void> write_all_at(int fd, const std::filesystem::path& path, std::uint64_t offset,
                                  std::span<const std::uint8_t> bytes, std::uint64_t& unflushed) {
  std::uint64_t at = offset;
  for (std::span<const std::uint8_t> rest = bytes; !rest.empty();) {
    const ssize_t n = ::pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(at));
    if (n < 0) {
      // An interrupted call wrote nothing, so the same range is tried again; a short write only
      // moves `rest` and `at` forward.
      if (errno == EINTR) continue;
      return std::unexpected(base::last_os_error("write " + path.string()));
    }
    rest = rest.subspan(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  unflushed += bytes.size();
  if (unflushed >= kWritebackStep) {
    // Only a hint: a failure here shows again in the flush at the commit, which reports it.
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    unflushed = 0;
  }
  return {};
}

ChunkWriter::ChunkWriter(int fd, std::filesystem::path path)
    : fd_(fd),
      path_(std::move(path)),
      thread_(base::spawn_thread("yav-file-write", [this] { run(); })) {}

ChunkWriter::~ChunkWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_one();
  thread_.join();
}

base::IoResult<void> ChunkWriter::write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  return hand_over(
      offset, [&](std::vector<std::uint8_t>& held) { held.assign(bytes.begin(), bytes.end()); });
}

base::IoResult<void> ChunkWriter::write(std::uint64_t offset, std::vector<std::uint8_t>& bytes) {
  return hand_over(offset, [&](std::vector<std::uint8_t>& held) { held.swap(bytes); });
}

template <class Fill>
base::IoResult<void> ChunkWriter::hand_over(std::uint64_t offset, Fill fill) {
  std::size_t slot = 0;
  {
    std::unique_lock lock(mutex_);
    // A failed thread frees no more blocks, so without `failure_` here a full ring would wait
    // forever.
    room_.wait(lock, [&] { return held_ < kBlocks || failure_; });
    if (failure_) return std::unexpected(*failure_);
    // With `first_` 30 and `held_` 5 the slot is 35 % 32 = 3. `held_` rises only after the fill,
    // so calls must not overlap: two would get the same slot.
    slot = (first_ + held_) % kBlocks;
  }
  // The thread touches only blocks handed over, and this one is not yet.
  Block& block = blocks_[slot];
  block.offset = offset;
  fill(block.bytes);
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    ++held_;
    wake = !writing_ && held_ >= kWakeBatch;
    if (wake) writing_ = true;
  }
  if (wake) work_.notify_one();
  return {};
}

base::IoResult<void> ChunkWriter::drain() {
  std::unique_lock lock(mutex_);
  // Fewer than kWakeBatch chunks wake nobody by themselves, so a rest of one to three needs this
  // push.
  if (held_ > 0 && !writing_) {
    writing_ = true;
    work_.notify_one();
  }
  room_.wait(lock, [&] { return held_ == 0 || failure_; });
  if (failure_) return std::unexpected(*failure_);
  return {};
}

std::uint64_t ChunkWriter::written_end() const {
  std::lock_guard lock(mutex_);
  return written_end_;
}

void ChunkWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (held_ == 0) writing_ = false;
    work_.wait(lock, [&] { return (writing_ && held_ > 0) || stop_; });
    if (held_ == 0 || failure_) return;  // stopped, with everything written or a write failed
    Block& block = blocks_[first_];
    lock.unlock();
    auto written = write_all_at(fd_, path_, block.offset, block.bytes, unflushed_);
    lock.lock();
    if (written) {
      // Offsets need not ascend, so a later chunk with a lower end must not pull the mark back.
      written_end_ = std::max(written_end_, block.offset + block.bytes.size());
      first_ = (first_ + 1) % kBlocks;
      --held_;
    } else {
      failure_ = std::move(written.error());
    }
    room_.notify_one();
    if (failure_) return;
  }
}

}  // namespace yav::xfer
