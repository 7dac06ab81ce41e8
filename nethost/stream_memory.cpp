#include "nethost/stream_memory.hpp"

#include <algorithm>

#include "nethost/stream_log.hpp"

namespace yav::nethost {

namespace {

// Batches' worth of blocks the memory keeps free, at the least, by handing delivered chunks to the
// spill ahead of need.
constexpr std::size_t kSpillAheadBatches = 2;

std::uint64_t no_spill_budget(std::uint64_t budget_bytes, const std::filesystem::path& spill_dir,
                              std::uint64_t spill_budget_bytes) {
  if (spill_dir.empty() || spill_budget_bytes < kChunkBlockBytes) return 0;
  return std::max(budget_bytes, std::min(spill_budget_bytes, kNoSpillChunkBudgetBytes));
}

}  // namespace

StreamMemory::StreamMemory(std::uint64_t budget_bytes, std::chrono::milliseconds linger,
                           const std::filesystem::path& spill_dir, std::uint64_t spill_budget_bytes,
                           SpillOptions spill_options)
    : pool_(ChunkPool::create(budget_bytes, PoolGrowth::ahead, kPoolIdleGiveBack,
                              no_spill_budget(budget_bytes, spill_dir, spill_budget_bytes))),
      budget_bytes_(budget_bytes),
      no_spill_budget_(no_spill_budget(budget_bytes, spill_dir, spill_budget_bytes)),
      // A quarter of the blocks, and at least a few batches' worth: what the receive tasks use
      // while the spill writes what is handed to it.
      ahead_blocks_(spill_options.ahead_blocks.value_or(
          std::max<std::size_t>(kSpillAheadBatches * kSpillBatchChunks, pool_->capacity() / 4))),
      kept_for_read_(std::max<std::size_t>(1, pool_->capacity() / 16)),
      linger_(linger) {
  if (no_spill_budget_ == 0) return;
  spill_ = StreamSpill::open(
      spill_dir, spill_budget_bytes,
      [this](std::uint64_t except, const std::string* owner) {
        return release_spilled(except, owner);
      },
      std::move(spill_options));
  if (!spill_) {
    spill_lost_ = true;
    pool_->raise_budget(no_spill_budget_);
  }
}

void StreamMemory::follow_spill() {
  if (!spill_ || spill_lost_.load(std::memory_order_relaxed)) return;
  if (!spill_->usable()) {
    if (!spill_lost_.exchange(true)) pool_->raise_budget(no_spill_budget_);
    return;
  }
  // What a short disk cannot hold stays in memory meanwhile; once the disk has room again, or the
  // spill is empty, memory is back at its own budget and hands what it holds past it to the spill
  // as it frees blocks.
  if (spill_->short_of_disk() == lent_for_disk_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(lending_);
  const bool short_of_disk = spill_->short_of_disk();
  if (lent_for_disk_.exchange(short_of_disk) == short_of_disk) return;
  if (short_of_disk) {
    pool_->raise_budget(no_spill_budget_);
  } else {
    pool_->lower_budget(budget_bytes_);
  }
}

StreamMemory::~StreamMemory() {
  if (spill_) spill_->stop();
}

void StreamMemory::forget_locked(std::map<std::uint64_t, Place>::iterator it) {
  if (it->second.what == Releasable::finished) finished_.erase(it->first);
  if (it->second.what == Releasable::delivered) delivered_.erase({it->second.age, it->first});
  if (it->second.spilled) spilled_.erase(it->first);
  places_.erase(it);
}

bool StreamMemory::release_spilled(std::uint64_t except, const std::string* owner) {
  // The lingering streams in line, lowest id first; a log's source is known under its own lock,
  // which is taken with the memory's let go.
  std::vector<StreamLogHandle> candidates;
  {
    std::lock_guard lock(mutex_);
    for (auto id = spilled_.begin(); id != spilled_.end();) {
      const std::uint64_t stream_id = *id++;
      if (stream_id == except) continue;
      auto it = places_.find(stream_id);
      if (auto log = it->second.log.lock()) {
        candidates.push_back(std::move(log));
        if (owner == nullptr) break;
      } else {
        // The stream left the table: its chunks went with it.
        forget_locked(it);
      }
    }
  }
  for (const auto& log : candidates) {
    auto guard = log->lock();
    if (owner != nullptr && guard->source() != *owner) continue;
    guard->release_finished();
    return true;
  }
  return false;
}

void StreamMemory::place(std::uint64_t stream_id,
                         const std::weak_ptr<base::Poisonable<StreamLog>>& log, Releasable what,
                         std::uint64_t age, bool spilled) {
  bool newly_releasable = false;
  {
    std::lock_guard lock(mutex_);
    auto it = places_.find(stream_id);
    const Releasable was = it == places_.end() ? Releasable::none : it->second.what;
    if (was == Releasable::delivered && (what != was || it->second.age != age)) {
      auto node = delivered_.extract({it->second.age, stream_id});
      if (what == Releasable::delivered) {
        node.value() = {age, stream_id};  // re-keyed in place: no allocation per chunk
        delivered_.insert(std::move(node));
      }
    } else if (what == Releasable::delivered && was != what) {
      delivered_.emplace(age, stream_id);
    }
    if (was == Releasable::finished && what != was) finished_.erase(stream_id);
    if (what == Releasable::finished && was != what) finished_.insert(stream_id);
    const bool was_spilled = it != places_.end() && it->second.spilled;
    if (was_spilled && !spilled) spilled_.erase(stream_id);
    if (spilled && !was_spilled) spilled_.insert(stream_id);
    if (what == Releasable::none && !spilled) {
      if (it != places_.end()) places_.erase(it);
    } else if (it == places_.end()) {
      places_.emplace(stream_id, Place{what, age, spilled, log});
    } else {
      it->second.what = what;
      it->second.age = age;
      it->second.spilled = spilled;
    }
    newly_releasable = was == Releasable::none && what != Releasable::none;
  }
  if (newly_releasable) pool_->wake_waiters();
}

bool StreamMemory::release_one(std::vector<std::uint64_t>& removable) {
  // A few tries: a log may have gone, or changed its place, since it was put in line.
  for (int tries = 0; tries < 8; ++tries) {
    std::uint64_t stream_id = 0;
    StreamLogHandle log;
    {
      std::lock_guard lock(mutex_);
      if (!finished_.empty()) {
        stream_id = *finished_.begin();
      } else if (!delivered_.empty()) {
        stream_id = delivered_.begin()->second;
      } else {
        return false;
      }
      auto it = places_.find(stream_id);
      log = it->second.log.lock();
      if (!log) {
        // The stream left the table: its chunks went with it.
        forget_locked(it);
        continue;
      }
    }
    auto guard = log->lock();
    if (guard->release_for_room()) {
      if (guard->removable()) removable.push_back(stream_id);
      return true;
    }
  }
  return false;
}

std::size_t StreamMemory::keep_free(bool read) const {
  // A pool smaller than the kept few is all for streams that are read.
  return read || pool_->capacity() <= kept_for_read_ ? 0 : kept_for_read_;
}

bool StreamMemory::running_short() const {
  return pool_->blocks_out() + ahead_blocks_ > pool_->capacity();
}

std::optional<ChunkBlock> StreamMemory::try_take_free(bool read) {
  follow_spill();
  return pool_->try_take(keep_free(read));
}

std::optional<ChunkBlock> StreamMemory::take_block(const std::shared_ptr<quic::Notify>& waiter,
                                                   bool read,
                                                   std::vector<std::uint64_t>& removable) {
  const std::size_t keep_free = this->keep_free(read);
  for (;;) {
    follow_spill();
    // Registered before any room is sought, so a block or a release that comes meanwhile still
    // wakes it; a wake it does not need only costs it one more look.
    if (auto block = pool_->take_or_wait(waiter, keep_free)) return block;
    // A spill that can no longer be written, or whose disk ran short meanwhile, leaves what it
    // was to hold to memory.
    if (spill_ && !spill_lost_.load(std::memory_order_relaxed) &&
        (!spill_->usable() || spill_->short_of_disk() != lent_for_disk_.load())) {
      continue;
    }
    if (!release_one(removable)) return std::nullopt;
  }
}

}  // namespace yav::nethost
