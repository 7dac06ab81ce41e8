#include "nethost/chunk_pool.hpp"

#include <algorithm>
#include <utility>

#include "base/memory_run.hpp"
#include "base/thread.hpp"

namespace yav::nethost {

namespace {

// A run is one huge page where the system gives them: 32 blocks.
constexpr std::size_t kRunBytes = base::kHugeRunBytes;
constexpr std::size_t kRunBlocks = kRunBytes / kChunkBlockBytes;
// A pool that grows ahead keeps idle blocks made for as many as it has out and a run more, and
// at most this many: enough for a fast transfer to run on while the next run is faulted in.
// Following the blocks out keeps a node that receives a few small chunks from faulting in runs it
// never uses (the system zeroes every page of them), while what a fast stream finds made ahead
// grows with what it has taken.
constexpr std::size_t kAheadBlocks = 4 * kRunBlocks;
// Threads that fault runs in at once for a pool that grows ahead.
constexpr std::size_t kGrowers = 2;

}  // namespace

ChunkBlock::ChunkBlock(ChunkBlock&& other) noexcept
    : pool_(std::move(other.pool_)), data_(std::exchange(other.data_, nullptr)) {}

ChunkBlock& ChunkBlock::operator=(ChunkBlock&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    data_ = std::exchange(other.data_, nullptr);
  }
  return *this;
}

ChunkBlock::~ChunkBlock() { give_back(); }

void ChunkBlock::give_back() noexcept {
  if (data_ == nullptr) return;
  pool_->give(std::exchange(data_, nullptr));
  pool_.reset();
}

std::shared_ptr<ChunkPool> ChunkPool::create(std::uint64_t budget_bytes, PoolGrowth growth) {
  const std::uint64_t blocks = std::max<std::uint64_t>(1, budget_bytes / kChunkBlockBytes);
  return std::shared_ptr<ChunkPool>(new ChunkPool(static_cast<std::size_t>(blocks), growth));
}

ChunkPool::ChunkPool(std::size_t capacity, PoolGrowth growth)
    : capacity_(capacity), grows_ahead_(growth == PoolGrowth::ahead) {
  if (!grows_ahead_) return;
  for (std::size_t i = 0; i < kGrowers; ++i) {
    growers_.push_back(base::spawn_thread("yav-chunk-pool", [this] { grow_ahead(); }));
  }
}

ChunkPool::~ChunkPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  grow_wanted_.notify_all();
  for (auto& grower : growers_) grower.join();
  if (region_ != nullptr) base::unmap_run(region_, capacity_ * kChunkBlockBytes);
}

bool ChunkPool::wants_ahead_locked() const {
  // A pool with nothing out is wanted by nobody yet, however many blocks it has.
  return grows_ahead_ && out_ > 0 &&
         idle_.size() + making_ < std::min(kAheadBlocks, out_ + kRunBlocks) &&
         next_run_blocks_locked() > 0;
}

std::size_t ChunkPool::next_run_blocks_locked() const {
  return std::min(kRunBlocks, capacity_ - made_ - making_);
}

bool ChunkPool::grow(std::unique_lock<std::mutex>& lock, std::size_t blocks) {
  if (region_ == nullptr) {
    // Address space for every block the budget allows, mapped once: a run is then only faulted
    // in, and growing never waits for the process's address-space lock.
    region_ = static_cast<std::uint8_t*>(base::map_run(capacity_ * kChunkBlockBytes));
    if (region_ == nullptr) return false;
  }
  std::uint8_t* at = region_ + (made_ + making_) * kChunkBlockBytes;
  making_ += blocks;
  lock.unlock();
  base::fault_in(at, blocks * kChunkBlockBytes);
  lock.lock();
  making_ -= blocks;
  run_made_.notify_all();
  // Handed out lowest address first.
  for (std::size_t i = blocks; i-- > 0;) idle_.push_back(at + i * kChunkBlockBytes);
  made_ += blocks;
  return true;
}

void ChunkPool::grow_ahead() {
  std::unique_lock lock(mutex_);
  for (;;) {
    grow_wanted_.wait(lock, [&] { return stopping_ || wants_ahead_locked(); });
    if (stopping_) return;
    // A failed run is left to the takers, which report no block rather than wait for this one.
    if (!grow(lock, next_run_blocks_locked())) return;
  }
}

std::optional<ChunkBlock> ChunkPool::take_locked(std::unique_lock<std::mutex>& lock,
                                                 std::size_t keep_free) {
  for (;;) {
    if (out_ + keep_free >= capacity_) return std::nullopt;
    if (!idle_.empty()) break;
    if (const std::size_t blocks = next_run_blocks_locked(); blocks > 0) {
      if (!grow(lock, blocks)) return std::nullopt;
    } else if (making_ > 0) {
      run_made_.wait(lock);
    } else {
      return std::nullopt;
    }
  }
  std::uint8_t* data = idle_.back();
  idle_.pop_back();
  ++out_;
  if (wants_ahead_locked()) grow_wanted_.notify_one();
  return ChunkBlock(shared_from_this(), data);
}

std::optional<ChunkBlock> ChunkPool::try_take(std::size_t keep_free) {
  std::unique_lock lock(mutex_);
  return take_locked(lock, keep_free);
}

std::optional<ChunkBlock> ChunkPool::take_or_wait(const std::shared_ptr<quic::Notify>& waiter,
                                                  std::size_t keep_free) {
  std::unique_lock lock(mutex_);
  auto block = take_locked(lock, keep_free);
  if (!block && std::find(waiters_.begin(), waiters_.end(), waiter) == waiters_.end()) {
    waiters_.push_back(waiter);
  }
  return block;
}

void ChunkPool::wake_waiters() {
  std::vector<std::shared_ptr<quic::Notify>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
  }
  for (const auto& waiter : woken) waiter->notify_one();
}

void ChunkPool::give(std::uint8_t* data) noexcept {
  std::vector<std::shared_ptr<quic::Notify>> woken;
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(data);
    --out_;
    woken.swap(waiters_);
  }
  for (const auto& waiter : woken) waiter->notify_one();
}

std::size_t ChunkPool::blocks_out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::size_t ChunkPool::blocks_made() const {
  std::lock_guard lock(mutex_);
  return made_;
}

}  // namespace yav::nethost
