#pragma once

// The memory a net host keeps stream chunks in: blocks of one fixed size, the largest chunk,
// reused from stream to stream. A pool never has more blocks out than its capacity, so its
// capacity is the node's budget for kept chunk bytes and a real bound on the memory they take.
// Blocks are carved from one mapping of address space for the whole budget, a run at a time as
// they are first needed, and kept until the pool goes; a run is faulted in (and backed by huge
// pages where the system allows) when it is made, so a transfer that runs on blocks already
// carved neither allocates nor touches fresh pages.
// Faulting a run in is the dearest step of all (the system zeroes every page, slower than a fast
// stream fills them), so a pool made to grow ahead does it on threads of its own, two runs at a
// time, as many blocks ahead as it has out and a run more (up to a few runs), and the thread that
// takes a block seldom waits.
//
// Every member may be called from any thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "quic/notify.hpp"

namespace yav::nethost {

// The size of every block: the most bytes one read from a stream takes.
inline constexpr std::size_t kChunkBlockBytes = 65'536;

class ChunkPool;

// One block of a pool, owned by whoever holds it; it goes back to its pool when destroyed. The
// pool lives at least as long as its blocks.
class ChunkBlock {
 public:
  ChunkBlock() = default;
  ChunkBlock(ChunkBlock&& other) noexcept;
  ChunkBlock& operator=(ChunkBlock&& other) noexcept;
  ChunkBlock(const ChunkBlock&) = delete;
  ChunkBlock& operator=(const ChunkBlock&) = delete;
  ~ChunkBlock();

  // All kChunkBlockBytes of the block; empty for a moved-from or default block.
  [[nodiscard]] std::span<std::uint8_t> bytes() const {
    return {data_, data_ == nullptr ? 0 : kChunkBlockBytes};
  }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  friend class ChunkPool;
  ChunkBlock(std::shared_ptr<ChunkPool> pool, std::uint8_t* data)
      : pool_(std::move(pool)), data_(data) {}
  void give_back() noexcept;

  std::shared_ptr<ChunkPool> pool_;
  std::uint8_t* data_ = nullptr;
};

// How a pool makes its runs: when a take finds no idle block, or also ahead of time on the pool's
// own threads, as many blocks ahead as are out and a run more.
enum class PoolGrowth { on_demand, ahead };

class ChunkPool : public std::enable_shared_from_this<ChunkPool> {
 public:
  // A pool of `budget_bytes` / kChunkBlockBytes blocks, at least one.
  [[nodiscard]] static std::shared_ptr<ChunkPool> create(std::uint64_t budget_bytes,
                                                         PoolGrowth growth = PoolGrowth::on_demand);
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;
  ~ChunkPool();

  // A block when more than `keep_free` would still be left to take, else none; nobody is told
  // when one comes back.
  [[nodiscard]] std::optional<ChunkBlock> try_take(std::size_t keep_free = 0);
  // A block when more than `keep_free` would still be left to take; otherwise none, and `waiter`
  // is notified (once, with notify_one) when a block comes back or wake_waiters is called. The
  // check and the registration are one step, so no return is missed.
  [[nodiscard]] std::optional<ChunkBlock> take_or_wait(const std::shared_ptr<quic::Notify>& waiter,
                                                       std::size_t keep_free = 0);
  // Notifies every registered waiter, for a holder that made blocks ready to be given back.
  void wake_waiters();

  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] std::size_t blocks_out() const;
  // Blocks carved from runs so far, out or idle: the pool's share of resident memory.
  [[nodiscard]] std::size_t blocks_made() const;

 private:
  ChunkPool(std::size_t capacity, PoolGrowth growth);
  friend class ChunkBlock;
  std::optional<ChunkBlock> take_locked(std::unique_lock<std::mutex>& lock,
                                        std::size_t keep_free = 0);
  void give(std::uint8_t* data) noexcept;
  // Whether the growing threads should make another run: fewer blocks are idle or being made
  // than the pool has out and a run more, and than its most ahead, and the budget allows one.
  bool wants_ahead_locked() const;
  // Blocks the next run holds, none once every block the budget allows is made or being made.
  std::size_t next_run_blocks_locked() const;
  // Makes a run of the next `blocks` of the region with the lock let go while its pages are
  // faulted in, then carves it into idle blocks; false when the region cannot be mapped.
  bool grow(std::unique_lock<std::mutex>& lock, std::size_t blocks);
  // The life of a growing thread: keeps a few runs' worth of idle blocks ahead of the takers.
  void grow_ahead();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<std::uint8_t*> idle_;
  // Room for all capacity_ blocks, mapped at the first growth; runs are made from its start on.
  std::uint8_t* region_ = nullptr;
  std::size_t made_ = 0;
  std::size_t making_ = 0;  // blocks of runs being faulted in with the lock let go
  std::size_t out_ = 0;
  std::vector<std::shared_ptr<quic::Notify>> waiters_;
  const bool grows_ahead_;
  bool stopping_ = false;
  std::condition_variable grow_wanted_;  // the growing threads wait here for takers
  std::condition_variable run_made_;     // takers wait here for a run being made
  std::vector<std::thread> growers_;
};

}  // namespace yav::nethost
