#include "quic/byte_queue.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/memory_run.hpp"

namespace yav::quic::detail {

namespace {

constexpr std::size_t kRunBlocks = base::kHugeRunBytes / kBlockBytes;

}  // namespace

void BlockPool::GiveBack::operator()(std::uint8_t* block) const noexcept {
  if (pool != nullptr) {
    pool->give(block);
  } else {
    delete[] block;
  }
}

BlockPool::~BlockPool() {
  for (void* run : runs_) base::unmap_run(run, base::kHugeRunBytes);
}

BlockPool::Block BlockPool::take() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) {
    void* run = base::map_run(base::kHugeRunBytes);
    if (run == nullptr) throw std::bad_alloc();
    runs_.push_back(run);
    // Room for every block made, so giving one back never allocates.
    idle_.reserve(runs_.size() * kRunBlocks);
    auto* at = static_cast<std::uint8_t*>(run);
    // Handed out lowest address first.
    for (std::size_t i = kRunBlocks; i-- > 0;) idle_.push_back(at + i * kBlockBytes);
  }
  std::uint8_t* block = idle_.back();
  idle_.pop_back();
  return Block(block, GiveBack{this});
}

BlockPool::Block BlockPool::lone_block() {
  return Block(new std::uint8_t[kBlockBytes], GiveBack{});
}

void BlockPool::give(std::uint8_t* block) noexcept {
  std::lock_guard lock(mutex_);
  idle_.push_back(block);
}

ByteQueue::Block ByteQueue::new_block() { return pool_ ? pool_->take() : BlockPool::lone_block(); }

void ByteQueue::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    std::size_t fill = blocks_.empty() ? kBlockBytes
                                       : static_cast<std::size_t>(end_ - first_block_offset()) -
                                             (blocks_.size() - 1) * kBlockBytes;
    if (fill == kBlockBytes) {
      blocks_.push_back(new_block());
      fill = 0;
    }
    const std::size_t n = std::min(kBlockBytes - fill, bytes.size());
    std::memcpy(blocks_.back().get() + fill, bytes.data(), n);
    end_ += n;
    bytes = bytes.subspan(n);
  }
}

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

std::size_t ByteQueue::take_blocks(std::size_t max, TakenBytes& out) {
  std::size_t n = size();
  std::size_t blocks = blocks_.size();
  if (max < n) {
    // Whole blocks before the last, which holds the queue's end and so lies past `max`.
    n = 0;
    blocks = 0;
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

void ByteQueue::drop_until(std::uint64_t offset) {
  if (offset <= begin_) return;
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
