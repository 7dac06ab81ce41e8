#pragma once

// The bytes of one direction of a stream, held in fixed-size blocks that never move: the QUIC
// library keeps pointers into unacknowledged send data.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

namespace yav::quic::detail {

inline constexpr std::size_t kBlockBytes = 64 * 1024;
// How long a run stays with none of its blocks out before it goes back to the system.
inline constexpr std::chrono::milliseconds kBlockRunIdleGiveBack{1'000};

// The blocks of the byte queues of one endpoint. They are carved from runs of memory made as the
// queues first need them, and a drained block waits for the next queue that grows: once its queues
// have grown to their size a transfer neither allocates nor faults in memory, and filling a fresh
// run costs a page fault per huge page rather than per small one. The blocks out at once are
// bounded by the connections' flow-control windows and the streams' send buffers. A run none of
// whose blocks has been out for a while goes back to the system (but one, kept for the next
// queue), on a thread of the pool's own, so an endpoint holds the memory of what it moves now, not
// of the most its queues ever held. Any thread may use it.
class BlockPool {
 public:
  // Hands a block back to the pool it came from, or frees one that came from none.
  struct GiveBack {
    BlockPool* pool = nullptr;
    void operator()(std::uint8_t* block) const noexcept;
  };
  using Block = std::unique_ptr<std::uint8_t[], GiveBack>;

  using Clock = std::chrono::steady_clock;

  explicit BlockPool(std::chrono::milliseconds idle_give_back = kBlockRunIdleGiveBack);
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  // Every block taken must have come back.
  ~BlockPool();

  // A block of kBlockBytes; throws std::bad_alloc when no memory can be had.
  Block take();
  // A block of no pool.
  static Block lone_block();

  // Gives back every run but one none of whose blocks has been out since at least the idle time
  // before `now`; how many went. The pool's own thread calls it every quarter of the idle time.
  std::size_t give_back_idle(Clock::time_point now);
  // Runs made and not given back.
  [[nodiscard]] std::size_t runs() const;

 private:
  struct Run {
    std::size_t idle = 0;  // of its blocks
    Clock::time_point idle_since{};
  };
  void give(std::uint8_t* block) noexcept;
  void give_back_while_alive();

  const std::chrono::milliseconds idle_give_back_;
  mutable std::mutex mutex_;
  std::vector<std::uint8_t*> idle_;
  std::unordered_map<std::uintptr_t, Run> runs_;  // by the run's address
  bool stopping_ = false;
  std::condition_variable stop_;
  std::thread giver_;  // started with the first run
};

// Bytes handed over in the blocks that held them instead of being copied out: `size` bytes from
// offset `head` of the first block on, in order. Whoever holds them may copy them out on any
// thread; the pool stays alive until the blocks are back.
struct TakenBytes {
  std::shared_ptr<BlockPool> pool;  // before the blocks, so that it goes after them
  std::vector<BlockPool::Block> blocks;
  std::size_t head = 0;
  std::size_t size = 0;

  // Copies the bytes into `outs`, filling each before the next; they must have room for all.
  void copy_to(std::span<const std::span<std::uint8_t>> outs) const;
  // Gives the blocks back, then lets go of the pool.
  void clear() {
    blocks.clear();
    pool.reset();
    head = 0;
    size = 0;
  }
};

class ByteQueue {
 public:
  // Takes its blocks from `pool` and returns them there (allocates and frees them without one).
  explicit ByteQueue(std::shared_ptr<BlockPool> pool = nullptr) : pool_(std::move(pool)) {}
  ByteQueue(ByteQueue&&) noexcept = default;
  ByteQueue& operator=(ByteQueue&&) noexcept = default;

  // Bytes held, and the stream offsets of the first byte held and of the byte after the last.
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
  bool empty() const { return end_ == begin_; }
  std::uint64_t begin_offset() const { return begin_; }
  std::uint64_t end_offset() const { return end_; }

  // Copies `bytes` to the end.
  void append(std::span<const std::uint8_t> bytes);
  // Copies up to out.size() bytes from the front into `out` and drops them; returns the count.
  std::size_t take(std::span<std::uint8_t> out);
  // The same, appending up to `max` bytes to `out`.
  std::size_t take_appending(std::vector<std::uint8_t>& out, std::size_t max);
  // Hands bytes from the front over in their blocks, without copying, at most `max` of them:
  // every byte when `max` covers them all, and otherwise the whole blocks that fit, as the block
  // where `max` ends still holds later bytes. Returns the count, 0 when not even the front block
  // fits (nothing is handed over then).
  std::size_t take_blocks(std::size_t max, TakenBytes& out);
  // Drops every byte before stream offset `offset` (nothing when it is not past the front).
  void drop_until(std::uint64_t offset);
  // Up to out.size() contiguous runs covering [offset, end) in order, each inside one block;
  // returns the count. `offset` must lie in [begin_offset, end_offset].
  std::size_t runs(std::uint64_t offset, std::span<std::span<const std::uint8_t>> out) const;
  // Drops every byte; the next byte appended keeps the offsets going.
  void clear() { drop_until(end_); }

 private:
  using Block = BlockPool::Block;
  // Stream offset where blocks_.front() starts; the blocks are full except the last.
  std::uint64_t first_block_offset() const { return begin_ - head_; }
  Block new_block();
  template <class Sink>
  std::size_t take_with(std::size_t max, Sink sink);

  std::shared_ptr<BlockPool> pool_;  // outlives blocks_, which give their blocks back to it
  std::deque<Block> blocks_;
  std::size_t head_ = 0;  // bytes of blocks_.front() already dropped
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace yav::quic::detail
