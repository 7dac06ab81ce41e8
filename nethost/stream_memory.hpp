#pragma once

// The node-wide budgets for the chunks a net host keeps: in memory, every chunk kept there lives in
// a block of the memory's pool, so the pool's capacity is the memory budget; on disk, the spill
// (when the node has one) holds delivered chunks within a budget of its own. Delivered chunks go
// to the spill only when memory runs short: a few batches before the pool is empty, so that the
// receive tasks seldom wait on the disk. A node whose spill cannot be made or written keeps in
// memory what the spill would have held, up to what memory held before there was a spill, and so
// does a node whose spill is short of disk, until the disk has room or the spill is empty again.
// When a stream's receive task needs a block and none is free, room is made from chunks that
// subscribers no longer need, in this order: the chunks of finished streams that a subscriber has
// been sent in full (lowest stream id first), then the oldest chunks, over all streams, that a
// subscriber has been sent. A chunk no subscriber has been sent is never given up for room: the
// receive task waits instead, and QUIC flow control holds the peer, until room is made or a
// subscriber takes the chunks. A few blocks are kept for the streams that have a subscriber: were
// they not, the streams nobody reads would take every block that the read ones free, and those
// could never go on.
//
// Logs tell the memory where they stand (`place`) under their own lock; the memory takes a log's
// lock only with none of its own held, so the order is always a log, then the memory's lock, then
// the pool's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/poisonable.hpp"
#include "nethost/chunk_pool.hpp"
#include "nethost/stream_spill.hpp"
#include "quic/notify.hpp"

namespace yav::nethost {

class StreamLog;
using StreamLogHandle = std::shared_ptr<base::Poisonable<StreamLog>>;

// The node-wide budget of chunk bytes kept in memory a net host starts with: room for the streams
// nobody reads yet to run ahead of their brains (QUIC flow control then holds their peers), while
// what subscribers were sent goes to the spill.
inline constexpr std::uint64_t kChunkBudgetBytes = 32ull << 20;
// The node-wide budget of chunk bytes kept in the spill: four windows of a stream at the largest
// chunks.
inline constexpr std::uint64_t kSpillBudgetBytes = 1ull << 30;
// The most a memory whose spill cannot be made, or can no longer be written, takes over of the
// spill's budget: what memory held before there was a spill.
inline constexpr std::uint64_t kNoSpillChunkBudgetBytes = 1ull << 30;
// How long a finished stream that a subscriber was sent in full keeps its chunks once it has no
// subscriber: a receiving brain that is replaced comes back well within it.
inline constexpr std::chrono::milliseconds kFinishedStreamLinger{10 * 60 * 1000};

// Which chunks of a log may be released to make room.
enum class Releasable {
  none,
  finished,   // every chunk: the stream finished and a subscriber was sent all of it
  delivered,  // the oldest chunks, which a subscriber was sent; keyed by the oldest one's age
};

class StreamMemory {
 public:
  // With a spill folder, the spill is a new file there (none when `spill_budget_bytes` holds no
  // chunk, or when the file cannot be made), made as `spill_options` say. A spill that was asked
  // for but cannot be made, or that can no longer be written, leaves its budget (up to
  // kNoSpillChunkBudgetBytes) to memory, so that streams in flight keep their windows there; one
  // short of disk lends it while it is.
  StreamMemory(std::uint64_t budget_bytes, std::chrono::milliseconds linger,
               const std::filesystem::path& spill_dir = {}, std::uint64_t spill_budget_bytes = 0,
               SpillOptions spill_options = {});
  StreamMemory(const StreamMemory&) = delete;
  StreamMemory& operator=(const StreamMemory&) = delete;
  ~StreamMemory();

  [[nodiscard]] ChunkPool& pool() { return *pool_; }
  // Null without one.
  [[nodiscard]] StreamSpill* spill() { return spill_.get(); }
  [[nodiscard]] std::chrono::milliseconds linger() const { return linger_; }
  // A node-wide count that orders chunks by their arrival.
  [[nodiscard]] std::uint64_t take_age() { return next_age_++; }

  // Records where `log` (stream `stream_id`) stands: what of it in memory is releasable (`age` is
  // its oldest chunk's, for delivered), and whether it is a finished stream sent in full with
  // chunks in the spill. Called by the log under its own lock. A log that became releasable
  // wakes the receive tasks waiting for a block, so they can make room from it.
  void place(std::uint64_t stream_id, const std::weak_ptr<base::Poisonable<StreamLog>>& log,
             Releasable what, std::uint64_t age, bool spilled = false);

  // A block for the receive task of a stream with or without a subscriber (`read`): a free one,
  // else one freed from releasable chunks; a stream without one leaves the kept few. None when
  // nothing can be released: `waiter` is then notified when a block comes back or chunks become
  // releasable. `removable` collects the streams that room was made from and that may now leave
  // the stream table. Called with no log lock held.
  [[nodiscard]] std::optional<ChunkBlock> take_block(const std::shared_ptr<quic::Notify>& waiter,
                                                     bool read,
                                                     std::vector<std::uint64_t>& removable);
  // A free block on the same terms, or none: no room is made from kept chunks for it and nobody
  // is told when one comes back.
  [[nodiscard]] std::optional<ChunkBlock> try_take_free(bool read);

  // Whether so few blocks are left that delivered chunks should be on their way to the spill now,
  // so that their blocks are back before a receive task has to wait for one.
  [[nodiscard]] bool running_short() const;

 private:
  // Blocks a stream with or without a subscriber (`read`) leaves in the pool.
  [[nodiscard]] std::size_t keep_free(bool read) const;
  // Releases chunks of the first log in line; false when no log has any to release.
  bool release_one(std::vector<std::uint64_t>& removable);
  // Releases the finished stream sent in full with the lowest id, other than `except`, that holds
  // chunks in the spill, of the source network `owner` only when one is given; false when there
  // is none. The spill's writer calls it when the file is full, or an owner holds its share.
  bool release_spilled(std::uint64_t except, const std::string* owner);

  // Takes over the spill's budget once the spill is gone or cannot be written, and lends it while
  // the spill is short of disk: called before every take.
  void follow_spill();

  std::shared_ptr<ChunkPool> pool_;
  const std::uint64_t budget_bytes_;
  // What memory's budget becomes without the spill; 0 when none was asked for.
  const std::uint64_t no_spill_budget_;
  std::atomic<bool> spill_lost_{false};
  // The spill's budget is lent to memory while the spill is short of disk.
  std::atomic<bool> lent_for_disk_{false};
  std::mutex lending_;  // one lend or return at a time
  // Blocks kept free by handing delivered chunks to the spill ahead of need.
  const std::size_t ahead_blocks_;
  // Blocks only streams with a subscriber may take.
  const std::size_t kept_for_read_;
  const std::chrono::milliseconds linger_;
  std::atomic<std::uint64_t> next_age_{0};

  struct Place {
    Releasable what = Releasable::none;
    std::uint64_t age = 0;
    bool spilled = false;
    std::weak_ptr<base::Poisonable<StreamLog>> log;
  };
  // Takes a place that a gone log left out of every line.
  void forget_locked(std::map<std::uint64_t, Place>::iterator it);

  std::mutex mutex_;
  std::map<std::uint64_t, Place> places_;  // only logs with something releasable
  std::set<std::uint64_t> finished_;       // stream ids
  std::set<std::pair<std::uint64_t, std::uint64_t>> delivered_;  // (age, stream id)
  std::set<std::uint64_t> spilled_;                              // stream ids
  // Stopped before anything its writer calls goes.
  std::shared_ptr<StreamSpill> spill_;
};

}  // namespace yav::nethost
