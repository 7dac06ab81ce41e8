#pragma once

// The memory a net host keeps stream chunks in: blocks of one fixed size, the largest chunk,
// reused from stream to stream. A pool never has more blocks out than its capacity, so its
// capacity is the node's budget for kept chunk bytes and a real bound on the memory they take.
// Blocks are carved from one mapping of address space for the whole budget, a run at a time as
// they are needed; a run is faulted in (and backed by huge pages where the system allows) when it
// is made, so a transfer that runs on blocks already carved neither allocates nor touches fresh
// pages. Takes favour the lowest runs, so that the others fall idle; a run none of whose blocks
// has been out for a while, beyond what the pool keeps made ahead, goes back to the system
// (its pages are dropped, its address space kept), so a node holds the memory of what it moves
// now, not of the most it ever moved.
// Faulting a run in is the dearest step of all (the system zeroes every page, slower than a fast
// stream fills them), so a pool made to grow ahead does it on threads of its own, two runs at a
// time, as many blocks ahead as it has out and a run more (up to a few runs), and the thread that
// takes a block seldom waits.
//
// Every member may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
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

using PoolClock = std::chrono::steady_clock;
// How long a run stays made with none of its blocks out before it goes back to the system.
inline constexpr std::chrono::milliseconds kPoolIdleGiveBack{1'000};

class ChunkPool : public std::enable_shared_from_this<ChunkPool> {
 public:
  // A pool of `budget_bytes` / kChunkBlockBytes blocks, at least one, whose budget may later be
  // raised to `most_bytes` (no less than the budget).
  // A pool that grows ahead also gives idle runs back on its own threads; any pool does so when
  // `give_back_idle` is called.
  [[nodiscard]] static std::shared_ptr<ChunkPool> create(
      std::uint64_t budget_bytes, PoolGrowth growth = PoolGrowth::on_demand,
      std::chrono::milliseconds idle_give_back = kPoolIdleGiveBack, std::uint64_t most_bytes = 0);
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

  [[nodiscard]] std::size_t capacity() const { return limit_.load(std::memory_order_relaxed); }
  // Raises the budget to `budget_bytes`, within the most it was made with; never lowers it.
  void raise_budget(std::uint64_t budget_bytes);
  // Lowers the budget to `budget_bytes` (at least one block); never raises it. Blocks out past it
  // are not taken back: takes fail until enough of them came back.
  void lower_budget(std::uint64_t budget_bytes);
  [[nodiscard]] std::size_t blocks_out() const;
  // Blocks of the runs made and not given back, out or idle: the pool's share of resident memory.
  [[nodiscard]] std::size_t blocks_made() const;
  // Waits until `done` holds of blocks_made(), for at most `bound`; whether it came to hold. Runs
  // made or given back wake it.
  [[nodiscard]] bool wait_blocks_made(const std::function<bool(std::size_t)>& done,
                                      std::chrono::milliseconds bound) const;
  // Gives back every run that has had no block out since at least the pool's idle time before
  // `now`, beyond the idle blocks the pool keeps made ahead; how many blocks went back.
  std::size_t give_back_idle(PoolClock::time_point now);

 private:
  ChunkPool(std::size_t capacity, std::size_t most, PoolGrowth growth,
            std::chrono::milliseconds idle_give_back);
  friend class ChunkBlock;

  // A run of the region: kRunBlocks blocks (the last one may hold fewer).
  struct Run {
    enum class State : std::uint8_t { unmade, making, made, giving_back };
    State state = State::unmade;
    std::uint32_t idle = 0;              // one bit per idle block
    std::uint32_t blocks = 0;            // how many it was made with
    PoolClock::time_point idle_since{};  // when its last block out came back
  };
  std::size_t run_blocks(std::size_t run) const;
  std::uint32_t full_mask(std::size_t run) const;
  std::uint8_t* block_at(std::size_t run, std::size_t index) const;
  // Idle blocks the pool keeps made: those it would make ahead.
  std::size_t keep_idle_locked() const;
  std::optional<ChunkBlock> take_locked(std::unique_lock<std::mutex>& lock,
                                        std::size_t keep_free = 0);
  void give(std::uint8_t* data) noexcept;
  // Whether the growing threads should make another run: fewer blocks are idle or being made
  // than the pool has out and a run more, and than its most ahead, and the budget allows one.
  bool wants_ahead_locked() const;
  // The lowest run not made, none once every run the budget allows is made or being made.
  std::optional<std::size_t> next_run_locked() const;
  // Makes run `run` with the lock let go while its pages are faulted in, then carves it into
  // idle blocks; false when the region cannot be mapped.
  bool grow(std::unique_lock<std::mutex>& lock, std::size_t run);
  // The life of a growing thread: keeps a few runs' worth of idle blocks ahead of the takers
  // and, for the one that `gives_back`, returns the runs that stay idle.
  void grow_ahead(bool gives_back);

  const std::size_t capacity_;      // the most blocks the budget may be raised to
  std::atomic<std::size_t> limit_;  // the blocks it may have out now; changed under the lock
  const std::chrono::milliseconds idle_give_back_;
  mutable std::mutex mutex_;
  std::vector<Run> runs_;
  std::size_t idle_ = 0;  // idle blocks of made runs
  // Room for all capacity_ blocks, mapped at the first growth.
  std::uint8_t* region_ = nullptr;
  std::size_t made_ = 0;         // blocks of made runs
  std::size_t making_ = 0;       // blocks of runs being faulted in with the lock let go
  std::size_t giving_back_ = 0;  // runs whose pages are being dropped with the lock let go
  std::size_t out_ = 0;
  std::vector<std::shared_ptr<quic::Notify>> waiters_;
  const bool grows_ahead_;
  bool stopping_ = false;
  std::condition_variable grow_wanted_;  // the growing threads wait here for takers
  // Takers wait here for a run being made; told of every run made or given back.
  mutable std::condition_variable run_made_;
  std::vector<std::thread> growers_;
};

}  // namespace yav::nethost
