/*
 * Stores a byte stream in fixed-size blocks and recycles those blocks through a pool. BlockPool
 * cuts large mapped runs into blocks; each block's deleter returns it, and a background thread
 * unmaps runs that have stayed wholly idle. ByteQueue addresses its bytes by stream offset: append
 * moves end_, while taking and dropping move begin_ and release the blocks passed. The pool's
 * lists are guarded by its mutex, whereas the queue takes no lock of its own.
 */
#include "quic/byte_queue.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/memory_run.hpp"
#include "base/thread.hpp"

namespace yav::quic::detail {

namespace {

constexpr std::size_t kRunBlocks = base::kHugeRunBytes / kBlockBytes;

// Runs are aligned to their size, so a block's run starts at its address rounded down.
std::uintptr_t run_of(const std::uint8_t* block) {
  // The mask works only for a power-of-two run size. With runs of 0x200000 bytes, a block at
  // 0x234000 belongs to the run at 0x200000.
  return reinterpret_cast<std::uintptr_t>(block) & ~(std::uintptr_t{base::kHugeRunBytes} - 1);
}

}  // namespace

// A block without a pool came from new[] in lone_block, so the two kinds must be released
// differently.
void BlockPool::GiveBack::operator()(std::uint8_t* block) const noexcept {
  if (pool != nullptr) {
    pool->give(block);
  } else {
    delete[] block;
  }
}

BlockPool::BlockPool(std::chrono::milliseconds idle_give_back) : idle_give_back_(idle_give_back) {}

// The flag is set under the mutex so the giver cannot miss it between its check and its wait, and
// the join comes before unmapping because the giver works on runs_. Every run is unmapped,
// including any with blocks still out, so pooled blocks must not outlive the pool.
BlockPool::~BlockPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (giver_.joinable()) giver_.join();
  for (const auto& [run, state] : runs_) {
    base::unmap_run(reinterpret_cast<void*>(run), base::kHugeRunBytes);
  }
}

BlockPool::Block BlockPool::take() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) {
    void* run = base::map_run(base::kHugeRunBytes);
    if (run == nullptr) throw std::bad_alloc();
    runs_.emplace(reinterpret_cast<std::uintptr_t>(run), Run{kRunBlocks, Clock::now()});
    // Room for every block made, so giving one back never allocates.
    idle_.reserve(runs_.size() * kRunBlocks);
    auto* at = static_cast<std::uint8_t*>(run);
    // Handed out lowest address first.
    for (std::size_t i = kRunBlocks; i-- > 0;) idle_.push_back(at + i * kBlockBytes);
    // The thread starts with the first run, so a pool that is never used has none. It needs the
    // mutex held here and therefore waits until this take is done.
    if (!giver_.joinable()) {
      giver_ = base::spawn_thread("yav-quic-pool", [this] { give_back_while_alive(); });
    }
  }
  // The block given back last is reused first, which leaves other runs a chance to become wholly
  // idle.
  std::uint8_t* block = idle_.back();
  idle_.pop_back();
  --runs_.find(run_of(block))->second.idle;
  return Block(block, GiveBack{this});
}

std::size_t BlockPool::runs() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

// Unmaps runs idle for at least idle_give_back_ but always leaves one wholly idle run, so the next
// take need not map again. If three runs are idle and all are old enough, two go.
std::size_t BlockPool::give_back_idle(Clock::time_point now) {
  std::vector<std::uintptr_t> going;
  {
    std::lock_guard lock(mutex_);
    std::size_t idle_runs = 0;
    for (const auto& [run, state] : runs_) {
      if (state.idle == kRunBlocks) ++idle_runs;
    }
    for (auto it = runs_.begin(); it != runs_.end() && idle_runs > 1;) {
      if (it->second.idle == kRunBlocks && now - it->second.idle_since >= idle_give_back_) {
        going.push_back(it->first);
        it = runs_.erase(it);
        --idle_runs;
      } else {
        ++it;
      }
    }
    if (going.empty()) return 0;
    // Must happen under the same lock as the erasure from runs_; otherwise take could hand out a
    // block of a run about to be unmapped. After that nobody can reach those runs, so the
    // unmapping itself runs without the lock.
    std::erase_if(idle_, [&](const std::uint8_t* block) {
      return std::find(going.begin(), going.end(), run_of(block)) != going.end();
    });
  }
  for (const std::uintptr_t run : going) {
    base::unmap_run(reinterpret_cast<void*>(run), base::kHugeRunBytes);
  }
  return going.size();
}

void BlockPool::give_back_while_alive() {
  // A delay of 2000 ms is checked every 500 ms. The 1 ms floor keeps a delay below 4 ms, which
  // divides to zero, from turning the loop into a spin.
  const auto period = std::max(std::chrono::milliseconds(1), idle_give_back_ / 4);
  std::unique_lock lock(mutex_);
  while (!stop_.wait_for(lock, period, [&] { return stopping_; })) {
    // give_back_idle locks the same mutex, which is not recursive.
    lock.unlock();
    give_back_idle(Clock::now());
    lock.lock();
  }
}

BlockPool::Block BlockPool::lone_block() {
  return Block(new std::uint8_t[kBlockBytes], GiveBack{});
}

void BlockPool::give(std::uint8_t* block) noexcept {
  std::lock_guard lock(mutex_);
  // Cannot allocate, thanks to the room reserved in take; this function is noexcept, so a throw
  // would end the process.
  idle_.push_back(block);
  Run& run = runs_.find(run_of(block))->second;
  // The idle clock starts when the run's last block returns, and starts afresh each time that
  // happens.
  if (++run.idle == kRunBlocks) run.idle_since = Clock::now();
}

ByteQueue::Block ByteQueue::new_block() { return pool_ ? pool_->take() : BlockPool::lone_block(); }

void ByteQueue::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // Bytes used in the last block, with an empty queue treated as a full block so that a new one
    // is made. With 4096-byte blocks starting at offset 0 and end_ at 5000, two blocks are held
    // and fill is 904.
    std::size_t fill = blocks_.empty() ? kBlockBytes
                                       : static_cast<std::size_t>(end_ - first_block_offset()) -
                                             (blocks_.size() - 1) * kBlockBytes;
    if (fill == kBlockBytes) {
      blocks_.push_back(new_block());
      fill = 0;
    }
    const std::size_t n = std::min(kBlockBytes - fill, bytes.size());
    std::memcpy(blocks_.back().get() + fill, bytes.data(), n);
    // Advanced per piece, so if a later new_block throws, the queue still holds exactly the bytes
    // copied so far.
    end_ += n;
    bytes = bytes.subspan(n);
  }
}

// Passes up to max bytes to the sink in order, each piece with its position in the output. The
// pieces point into the blocks, so dropping waits until all are copied. Longer takes need several
// rounds, as one round covers at most eight pieces.
template <class Sink>
std::size_t ByteQueue::take_with(std::size_t max, Sink sink) {
  const std::size_t n = std::min(max, size());
  std::size_t copied = 0;
  std::span<const std::uint8_t> pieces[8];
  while (copied < n) {
    const std::size_t count = runs(begin_ + copied, pieces);
    for (std::size_t i = 0; i < count && copied < n; ++i) {
      const auto piece = pieces[i].first(std::min(pieces[i].size(), n - copied));
      sink(piece, copied);
      copied += piece.size();
    }
  }
  drop_until(begin_ + n);
  return n;
}

std::size_t ByteQueue::take(std::span<std::uint8_t> out) {
  return take_with(out.size(), [&](std::span<const std::uint8_t> piece, std::size_t at) {
    std::memcpy(out.data() + at, piece.data(), piece.size());
  });
}

std::size_t ByteQueue::take_appending(std::vector<std::uint8_t>& out, std::size_t max) {
  out.reserve(out.size() + std::min(max, size()));
  return take_with(max, [&](std::span<const std::uint8_t> piece, std::size_t) {
    out.insert(out.end(), piece.begin(), piece.end());
  });
}

// Moves the blocks out instead of copying bytes, so it may return less than max. A max that covers
// the whole queue takes everything, including a partly filled last block. When not even the first
// block fits, it returns 0 and leaves out untouched.
std::size_t ByteQueue::take_blocks(std::size_t max, TakenBytes& out) {
  std::size_t n = size();
  std::size_t blocks = blocks_.size();
  if (max < n) {
    // Whole blocks before the last, which holds the queue's end and so lies past `max`.
    n = 0;
    blocks = 0;
    // The first block holds only what follows head_. With 4096-byte blocks, head_ 96, 10000 bytes
    // queued and max 9000, it takes 4000 + 4096 = 8096 bytes in two blocks.
    for (std::size_t held = kBlockBytes - head_; blocks + 1 < blocks_.size() && n + held <= max;
         held = kBlockBytes) {
      n += held;
      ++blocks;
    }
    if (blocks == 0) return 0;
  }
  out.pool = pool_;
  out.head = head_;
  out.size = n;
  out.blocks.clear();
  out.blocks.reserve(blocks);
  for (std::size_t i = 0; i < blocks; ++i) out.blocks.push_back(std::move(blocks_[i]));
  blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(blocks));
  head_ = 0;
  begin_ += n;
  return n;
}

// Fills the outputs in turn, crossing block borders as needed, and stops when either the bytes or
// the outputs run out.
void TakenBytes::copy_to(std::span<const std::span<std::uint8_t>> outs) const {
  std::size_t block = 0;
  std::size_t at = head;  // in blocks[block]
  std::size_t left = size;
  for (const auto out : outs) {
    for (std::size_t filled = 0; filled < out.size() && left > 0;) {
      const std::size_t n = std::min({kBlockBytes - at, out.size() - filled, left});
      std::memcpy(out.data() + filled, blocks[block].get() + at, n);
      filled += n;
      left -= n;
      at += n;
      if (at == kBlockBytes) {
        ++block;
        at = 0;
      }
    }
    if (left == 0) return;
  }
}

// An offset already passed changes nothing, and one beyond the end empties the queue.
void ByteQueue::drop_until(std::uint64_t offset) {
  if (offset <= begin_) return;
  // Read before begin_ moves, since the skip is counted from the first block still held. With
  // 4096-byte blocks, base 0 and offset 9000, two blocks go and head_ becomes 808.
  const std::uint64_t base = first_block_offset();
  begin_ = std::min(offset, end_);
  if (begin_ == end_) {
    // Empty: start the next append on a fresh block boundary.
    blocks_.clear();
    head_ = 0;
    return;
  }
  const std::uint64_t skip = (begin_ - base) / kBlockBytes;
  blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(skip));
  head_ = static_cast<std::size_t>(begin_ - base - skip * kBlockBytes);
}

// Fills out with views of the stored bytes from offset on, one per block, and returns how many it
// wrote; at or past the end that is 0. The offset must not lie before begin_: earlier bytes are
// dropped, and the unsigned subtraction would wrap. The views hold only while their blocks stay in
// the queue.
std::size_t ByteQueue::runs(std::uint64_t offset,
                            std::span<std::span<const std::uint8_t>> out) const {
  const std::uint64_t base = first_block_offset();
  std::size_t index = static_cast<std::size_t>((offset - base) / kBlockBytes);
  std::uint64_t at = offset;
  std::size_t count = 0;
  while (at < end_ && count < out.size()) {
    const std::uint64_t block_start = base + static_cast<std::uint64_t>(index) * kBlockBytes;
    const std::uint64_t stop = std::min(block_start + kBlockBytes, end_);
    out[count++] = std::span<const std::uint8_t>(blocks_[index].get() + (at - block_start),
                                                 static_cast<std::size_t>(stop - at));
    at = stop;
    ++index;
  }
  return count;
}

}  // namespace yav::quic::detail
