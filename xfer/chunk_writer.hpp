#pragma once

// Writes a receiver's chunks into its temporary file on a thread of its own, so that the next
// chunk is read and decoded while the kernel takes the bytes of the last one. A fresh file's
// pages are new memory for the kernel to find, and on a large transfer that cost is as large as
// everything else the receiving thread does.
//
// Chunks are written in the order they were handed over. Up to kBlocks are held at a time, each
// in a block that is reused; a writer that falls behind makes the next `write` wait for a block.
// An idle thread is woken once kWakeBatch chunks wait, or by `drain`, and then writes until none
// is left: waking it costs more than writing a chunk, and it keeps up with the receiving thread.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/io_error.hpp"

namespace yav::xfer {

// Writes all of `bytes` at `offset` of `fd` and counts them into `unflushed`, starting the
// file's writeback (without waiting for it) each time that reaches kWritebackStep. Errors name
// `path`.
[[nodiscard]] base::IoResult<void> write_all_at(int fd, const std::filesystem::path& path,
                                                std::uint64_t offset,
                                                std::span<const std::uint8_t> bytes,
                                                std::uint64_t& unflushed);

class ChunkWriter {
 public:
  // Writes into `fd`, which must stay open until this is destroyed; `path` names it in errors.
  ChunkWriter(int fd, std::filesystem::path path);
  // Writes what is still held (unless a write failed), then stops the thread.
  ~ChunkWriter();
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // Hands over a copy of `bytes` for `offset`. Fails with the first write error, once there was
  // one; nothing handed over after it is written.
  [[nodiscard]] base::IoResult<void> write(std::uint64_t offset,
                                           std::span<const std::uint8_t> bytes);
  // The same, taking the bytes of `bytes` without a copy: it swaps them for a buffer of stale
  // bytes that the caller may reuse.
  [[nodiscard]] base::IoResult<void> write(std::uint64_t offset, std::vector<std::uint8_t>& bytes);
  // Waits until everything handed over is written; the first write error, if any.
  [[nodiscard]] base::IoResult<void> drain();
  // The largest offset + length written so far.
  [[nodiscard]] std::uint64_t written_end() const;

 private:
  struct Block {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;  // its capacity is kept from chunk to chunk
  };
  // 2 MiB of chunks: on a busy machine the writer thread may wait a few milliseconds for a
  // processor, and the receiving thread reads on meanwhile instead of waiting with it.
  static constexpr std::size_t kBlocks = 32;
  static constexpr std::size_t kWakeBatch = 4;  // at most kBlocks

  // Waits for a free block, has `fill` put the chunk's bytes into it and hands it over.
  template <class Fill>
  [[nodiscard]] base::IoResult<void> hand_over(std::uint64_t offset, Fill fill);
  void run();

  const int fd_;
  const std::filesystem::path path_;
  std::uint64_t unflushed_ = 0;  // the writer thread's own

  mutable std::mutex mutex_;
  std::condition_variable work_;  // a block was handed over, or stop
  std::condition_variable room_;  // a block was written
  std::array<Block, kBlocks> blocks_;
  std::size_t first_ = 0;  // the oldest block handed over
  std::size_t held_ = 0;   // blocks handed over and not yet written
  bool stop_ = false;
  bool writing_ = false;  // the thread was woken and writes until nothing is held
  std::optional<base::IoError> failure_;
  std::uint64_t written_end_ = 0;
  std::thread thread_;  // last: it starts once everything it uses is there
};

}  // namespace yav::xfer
