#include "nethost/chunk_pool.hpp"

#include <algorithm>
#include <bit>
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

std::shared_ptr<ChunkPool> ChunkPool::create(std::uint64_t budget_bytes, PoolGrowth growth,
                                             std::chrono::milliseconds idle_give_back,
                                             std::uint64_t most_bytes) {
  const std::uint64_t blocks = std::max<std::uint64_t>(1, budget_bytes / kChunkBlockBytes);
  const std::uint64_t most = std::max(blocks, most_bytes / kChunkBlockBytes);
  return std::shared_ptr<ChunkPool>(new ChunkPool(
      static_cast<std::size_t>(blocks), static_cast<std::size_t>(most), growth, idle_give_back));
}

ChunkPool::ChunkPool(std::size_t capacity, std::size_t most, PoolGrowth growth,
                     std::chrono::milliseconds idle_give_back)
    : capacity_(most),
      limit_(capacity),
      idle_give_back_(idle_give_back),
      runs_((most + kRunBlocks - 1) / kRunBlocks),
      grows_ahead_(growth == PoolGrowth::ahead) {
  if (!grows_ahead_) return;
  for (std::size_t i = 0; i < kGrowers; ++i) {
    // The first grower also gives idle runs back.
    growers_.push_back(base::spawn_thread("yav-chunk-pool", [this, i] { grow_ahead(i == 0); }));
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

std::size_t ChunkPool::run_blocks(std::size_t run) const {
  // A run being made or made keeps the size it was made with, whatever the budget became since.
  if (runs_[run].state != Run::State::unmade) return runs_[run].blocks;
  const std::size_t limit = limit_.load(std::memory_order_relaxed);
  return limit <= run * kRunBlocks ? 0 : std::min(kRunBlocks, limit - run * kRunBlocks);
}

std::uint32_t ChunkPool::full_mask(std::size_t run) const {
  const std::size_t blocks = run_blocks(run);
  return blocks >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << blocks) - 1;
}

std::uint8_t* ChunkPool::block_at(std::size_t run, std::size_t index) const {
  return region_ + (run * kRunBlocks + index) * kChunkBlockBytes;
}

std::size_t ChunkPool::keep_idle_locked() const {
  // A pool with nothing out is wanted by nobody yet, however many blocks it has.
  if (!grows_ahead_ || out_ == 0) return 0;
  return std::min(kAheadBlocks, out_ + kRunBlocks);
}

bool ChunkPool::wants_ahead_locked() const {
  return idle_ + making_ < keep_idle_locked() && next_run_locked().has_value();
}

void ChunkPool::raise_budget(std::uint64_t budget_bytes) {
  const auto blocks =
      static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, budget_bytes / kChunkBlockBytes));
  {
    std::lock_guard lock(mutex_);
    if (blocks <= limit_.load(std::memory_order_relaxed)) return;
    limit_.store(blocks, std::memory_order_relaxed);
    // A run made short under the old budget gets the rest of its blocks now: once, and rare, so
    // they are faulted in with the lock held.
    for (std::size_t run = 0; run < runs_.size(); ++run) {
      Run& r = runs_[run];
      const std::size_t want = std::min(kRunBlocks, blocks - std::min(blocks, run * kRunBlocks));
      if (r.state != Run::State::made || r.blocks >= want) continue;
      base::fault_in(block_at(run, r.blocks), (want - r.blocks) * kChunkBlockBytes);
      const std::uint32_t was = full_mask(run);
      r.blocks = static_cast<std::uint32_t>(want);
      r.idle |= full_mask(run) & ~was;
      idle_ += want - std::popcount(was);
      made_ += want - std::popcount(was);
    }
  }
  wake_waiters();
}

void ChunkPool::lower_budget(std::uint64_t budget_bytes) {
  const auto blocks = std::max<std::size_t>(1, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                   capacity_, budget_bytes / kChunkBlockBytes)));
  std::lock_guard lock(mutex_);
  // Blocks out past it stay out until they come back; takes favour the low runs, so the runs past
  // the budget fall idle and go back to the system as any idle run does.
  if (blocks < limit_.load(std::memory_order_relaxed))
    limit_.store(blocks, std::memory_order_relaxed);
}

std::optional<std::size_t> ChunkPool::next_run_locked() const {
  // Only runs the budget reaches now: the rest is address space kept for a raise.
  const std::size_t runs = (limit_.load(std::memory_order_relaxed) + kRunBlocks - 1) / kRunBlocks;
  for (std::size_t run = 0; run < runs; ++run) {
    if (runs_[run].state == Run::State::unmade) return run;
  }
  return std::nullopt;
}

bool ChunkPool::grow(std::unique_lock<std::mutex>& lock, std::size_t run) {
  if (region_ == nullptr) {
    // Address space for every block the budget allows, mapped once: a run is then only faulted
    // in, and growing never waits for the process's address-space lock.
    region_ = static_cast<std::uint8_t*>(base::map_run(capacity_ * kChunkBlockBytes));
    if (region_ == nullptr) return false;
  }
  const std::size_t blocks = run_blocks(run);
  runs_[run].blocks = static_cast<std::uint32_t>(blocks);
  runs_[run].state = Run::State::making;
  making_ += blocks;
  lock.unlock();
  base::fault_in(block_at(run, 0), blocks * kChunkBlockBytes);
  lock.lock();
  making_ -= blocks;
  runs_[run].state = Run::State::made;
  runs_[run].idle = full_mask(run);
  runs_[run].idle_since = PoolClock::now();
  idle_ += blocks;
  made_ += blocks;
  run_made_.notify_all();
  return true;
}

std::size_t ChunkPool::give_back_idle(PoolClock::time_point now) {
  std::size_t given = 0;
  std::unique_lock lock(mutex_);
  // The highest runs first: takes favour the lowest ones, which stay in use.
  for (std::size_t run = runs_.size(); run-- > 0;) {
    Run& r = runs_[run];
    const std::size_t blocks = run_blocks(run);
    if (r.state != Run::State::made || r.idle != full_mask(run)) continue;
    if (now - r.idle_since < idle_give_back_) continue;
    if (idle_ < keep_idle_locked() + blocks) break;
    // Taken out of use before the lock is let go, so nobody takes or makes it meanwhile.
    r.state = Run::State::giving_back;
    r.idle = 0;
    idle_ -= blocks;
    made_ -= blocks;
    ++giving_back_;
    lock.unlock();
    base::drop_pages(block_at(run, 0), blocks * kChunkBlockBytes);
    lock.lock();
    r.state = Run::State::unmade;
    --giving_back_;
    run_made_.notify_all();
    given += blocks;
  }
  return given;
}

void ChunkPool::grow_ahead(bool gives_back) {
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto wanted = [&] { return stopping_ || wants_ahead_locked(); };
    if (gives_back) {
      // Looks for idle runs a few times per idle time, whether or not takers come.
      const auto period = std::max(std::chrono::milliseconds(1), idle_give_back_ / 4);
      if (!grow_wanted_.wait_for(lock, period, wanted)) {
        lock.unlock();
        give_back_idle(PoolClock::now());
        lock.lock();
        continue;
      }
    } else {
      grow_wanted_.wait(lock, wanted);
    }
    if (stopping_) return;
    // A failed run is left to the takers, which report no block rather than wait for this one.
    const auto run = next_run_locked();
    if (run && !grow(lock, *run)) return;
  }
}

std::optional<ChunkBlock> ChunkPool::take_locked(std::unique_lock<std::mutex>& lock,
                                                 std::size_t keep_free) {
  for (;;) {
    if (out_ + keep_free >= limit_.load(std::memory_order_relaxed)) return std::nullopt;
    if (idle_ > 0) break;
    if (const auto run = next_run_locked()) {
      if (!grow(lock, *run)) return std::nullopt;
    } else if (making_ > 0 || giving_back_ > 0) {
      // A run being given back can be made again in a moment.
      run_made_.wait(lock);
    } else {
      return std::nullopt;
    }
  }
  // The lowest block of the lowest run with one idle, so that high runs fall idle.
  std::size_t run = 0;
  while (runs_[run].state != Run::State::made || runs_[run].idle == 0) ++run;
  const auto index = static_cast<std::size_t>(std::countr_zero(runs_[run].idle));
  runs_[run].idle &= ~(std::uint32_t{1} << index);
  --idle_;
  ++out_;
  if (wants_ahead_locked()) grow_wanted_.notify_one();
  return ChunkBlock(shared_from_this(), block_at(run, index));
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
    const auto block = static_cast<std::size_t>(data - region_) / kChunkBlockBytes;
    Run& run = runs_[block / kRunBlocks];
    run.idle |= std::uint32_t{1} << (block % kRunBlocks);
    if (run.idle == full_mask(block / kRunBlocks)) run.idle_since = PoolClock::now();
    ++idle_;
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

bool ChunkPool::wait_blocks_made(const std::function<bool(std::size_t)>& done,
                                 std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return run_made_.wait_for(lock, bound, [&] { return done(made_); });
}

}  // namespace yav::nethost
