#pragma once

// Where a net host keeps the chunks its streams have already been sent, so that a brain that
// replaces a dead one can still replay them, when memory cannot hold them: one file of the node,
// opened unlinked (mode 0600) so that nothing else finds it and the system takes it back when the
// net host goes. Chunks go there in batches, each written in one sequential piece by a thread of
// the spill's own, away from the receive tasks; their blocks go back to the node's memory once
// written, and a batch whose chunks were released, or are no longer wanted, before its turn is not
// written at all. A replay reads them back. Later batches take the places of released chunks
// again, on the disk those already hold; once the spill has had no batch for a while, the disk of
// the free places past a few batches' worth goes back, and all of it when the spill holds nothing.
//
// The file has room for the spill's budget. Batches are owned by the source network of their
// stream's peer (keys cost a stranger nothing, networks more), and the networks that hold places
// share the file: each holds at most an equal part of it, and at most half while it is alone or
// has one other beside it. A newcomer's part is taken from the others' as their windows move on:
// past their new part, their batches come back. The disk the file takes is held within what its
// file system has free less a margin for everyone else: asked before any batch makes the file use
// more disk (past its end, into a place whose disk went back, after it was emptied). When a batch
// finds the file full, the spill asks for room (the node's memory releases a lingering finished
// stream); when none can be made, or the batch's owner holds its share, or the file system has too
// little room left, the batch comes back unwritten and its chunks stay in memory. A file system
// short of room is said in one line and is asked again now and then: until it has room, or the
// spill holds nothing, the spill is `short_of_disk` (and the memory holds more meanwhile). When
// the file cannot be written for another reason (a read-only disk, an I/O error), the spill says
// so in one diagnostic line and takes no more batches, and the streams keep what they were sent
// in memory, under the memory's budget.
//
// Lock order: a stream's log, then the spill's lock. The writer takes a log's lock only with none
// of the spill's held.
//
// The writer holds a log while it hands it a batch's places, and may so be left with the last hold
// on it, and through it on the memory that owns the spill. The spill therefore lives as long as its
// writer runs: the writer holds it too, and its owner stops it (`stop`) before letting go. A writer
// that is itself stopping it, in letting go of such a log, does not wait for itself: it ends on its
// own once it is back in its loop, and lets go of the spill last.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/poisonable.hpp"
#include "nethost/chunk_pool.hpp"

namespace yav::nethost {

class StreamLog;
class StreamSpill;

// The bytes of one read: the first `size` bytes of `block`.
struct ChunkBytes {
  ChunkBlock block;
  std::size_t size = 0;
};

// The place of one chunk in the spill file; given back when destroyed. The spill outlives it.
class SpillSlot {
 public:
  SpillSlot() = default;
  SpillSlot(SpillSlot&& other) noexcept;
  SpillSlot& operator=(SpillSlot&& other) noexcept;
  SpillSlot(const SpillSlot&) = delete;
  SpillSlot& operator=(const SpillSlot&) = delete;
  ~SpillSlot();
  explicit operator bool() const { return spill_ != nullptr; }
  using Place = std::uint64_t;
  [[nodiscard]] Place place() const { return index_; }

 private:
  friend class StreamSpill;
  SpillSlot(StreamSpill* spill, std::uint64_t index) : spill_(spill), index_(index) {}
  void give_back() noexcept;

  StreamSpill* spill_ = nullptr;
  std::uint64_t index_ = 0;
};

// Keeps every place of the spill as it is while held: released places are neither given back nor
// taken again, so a read of a place released meanwhile still finds the bytes it held.
class SpillReadPin {
 public:
  SpillReadPin() = default;
  explicit SpillReadPin(std::shared_ptr<StreamSpill> spill);
  SpillReadPin(SpillReadPin&& other) noexcept = default;
  SpillReadPin& operator=(SpillReadPin&& other) noexcept;
  SpillReadPin(const SpillReadPin&) = delete;
  SpillReadPin& operator=(const SpillReadPin&) = delete;
  ~SpillReadPin();
  [[nodiscard]] StreamSpill* spill() const { return spill_.get(); }

 private:
  void let_go() noexcept;
  std::shared_ptr<StreamSpill> spill_;
};

// Consecutive chunks of one log on their way to the spill; their blocks stay readable here until
// the writer hands the log their places.
struct SpillBatch {
  std::weak_ptr<base::Poisonable<StreamLog>> log;
  std::uint64_t stream_id = 0;
  std::string owner;  // the source network of the stream's peer
  std::uint64_t first_seq = 0;
  std::vector<ChunkBytes> chunks;
  // Set by the log once it no longer wants the chunks written (they were released, or their
  // stream's end was taken): a batch not yet written then comes back unwritten.
  std::atomic<bool> unwanted{false};
};

// Asks how many bytes the file system of a descriptor has free for the spill's file; none when it
// cannot tell.
using SpillFreeSpace = std::function<std::optional<std::uint64_t>(int fd)>;

// How long the spill goes without a batch before it gives back the disk of its free places: the
// gap between two transfers keeps it, so that the next one writes over blocks the file holds.
inline constexpr std::chrono::milliseconds kSpillQuietGiveBack{2'000};
// How often a spill short of disk asks its file system again whether it has room.
inline constexpr std::chrono::milliseconds kSpillShortReask{1'000};

// How a spill is made; the defaults are the net host's.
struct SpillOptions {
  SpillFreeSpace free_space;  // statvfs when none
  std::chrono::milliseconds quiet_give_back = kSpillQuietGiveBack;
  std::chrono::milliseconds short_reask = kSpillShortReask;
  // Blocks the node's memory keeps free by handing delivered chunks to the spill ahead of need;
  // none: a quarter of its blocks, and at least a few batches' worth.
  std::optional<std::size_t> ahead_blocks;
};

// Chunks one batch holds: 2 MiB, one sequential write.
inline constexpr std::size_t kSpillBatchChunks = 32;
// Free places whose disk a quiet spill keeps for the next batches: a few batches' worth. While
// batches come, every free place keeps its disk: a stream's window that slides releases a place
// for every chunk it takes in, and the next batch takes them again, and a transfer that follows
// another writes over the blocks the last one left; giving each one's disk back and taking it anew
// would cost a change of the file's map per chunk, and writes into new blocks are the slowest.
inline constexpr std::size_t kSpillFreeKept = 8 * kSpillBatchChunks;
// The fewest owners the spill's places are shared among: one alone holds at most half.
inline constexpr std::uint64_t kSpillMinOwners = 2;

class StreamSpill : public std::enable_shared_from_this<StreamSpill> {
 public:
  // A spill in a new unlinked file in `dir` with room for `budget_bytes`; none when the budget
  // holds no chunk or the file cannot be made (said in one diagnostic line). `make_room` is what
  // the writer calls, holding no lock, when the file is full: it releases chunks of a stream
  // other than the one whose batch waits (its id given), and says whether it did. With an
  // owner given, only the streams of that source network are released.
  using MakeRoom = std::function<bool(std::uint64_t, const std::string*)>;
  using FreeSpace = SpillFreeSpace;
  [[nodiscard]] static std::shared_ptr<StreamSpill> open(const std::filesystem::path& dir,
                                                         std::uint64_t budget_bytes,
                                                         MakeRoom make_room,
                                                         SpillOptions options = {});
  // What statvfs says is free to an unprivileged writer on the file system of `fd`.
  [[nodiscard]] static std::optional<std::uint64_t> statvfs_free(int fd);
  StreamSpill(const StreamSpill&) = delete;
  StreamSpill& operator=(const StreamSpill&) = delete;
  ~StreamSpill();

  // Takes no more batches and ends the writer; waits for it unless called on it. Its owner calls
  // it before letting go, and nothing the spill was made with is called after it returns.
  void stop();

  // False once a write failed: the spill takes no more batches.
  [[nodiscard]] bool usable() const;
  // Queues a batch. Its log learns where its chunks went through StreamLog::spilled, or gets
  // their blocks back when they could not be written.
  void write(std::shared_ptr<SpillBatch> batch);
  // Reads the `size` bytes kept at `slot` into `out`; false when they cannot be read.
  [[nodiscard]] bool read(const SpillSlot& slot, std::span<std::uint8_t> out) const;
  // The same for the place of a slot, which a pin keeps as it is (see SpillReadPin). No lock.
  [[nodiscard]] bool read_place(SpillSlot::Place place, std::span<std::uint8_t> out) const;
  // For tests: called before every read, with none of the spill's locks held.
  void set_read_hook(std::function<void()> hook) { read_hook_ = std::move(hook); }

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] std::uint64_t capacity_slots() const { return capacity_; }
  // Places a batch of `owner`'s could take now, released ones included, within its share.
  [[nodiscard]] std::uint64_t free_slots(const std::string& owner) const;
  // Whether a batch came back because the file system had too little room left, and since then
  // it has had none and the spill has held something. No lock.
  [[nodiscard]] bool short_of_disk() const {
    return short_of_disk_.load(std::memory_order_acquire);
  }
  // Places holding chunks. A released place counts as free at once, though the writer takes it
  // back only with the next batch, or once enough of them wait.
  [[nodiscard]] std::uint64_t slots_used() const;
  // Batches queued or being written.
  [[nodiscard]] std::size_t batches_pending() const;
  // The bytes of storage the file takes now (its allocated blocks); on a tmpfs, memory.
  [[nodiscard]] std::uint64_t allocated_bytes() const;
  // The bytes of the file the page cache holds now.
  [[nodiscard]] std::uint64_t cached_bytes() const;

 private:
  StreamSpill(int fd, int direct_fd, std::filesystem::path dir, std::uint64_t capacity,
              MakeRoom make_room, SpillOptions options);
  friend class SpillSlot;
  friend class SpillReadPin;
  using Clock = std::chrono::steady_clock;
  void pin();
  void unpin() noexcept;
  void release(std::uint64_t index) noexcept;
  // The most places one owner may hold while `holds` says whether it holds any now: an equal part
  // among the owners holding places, itself counted.
  std::uint64_t owner_share(bool holds) const;
  void run();
  // When the writer next has something to do without a batch: give disk back, or ask a file
  // system that was short again. None: only a batch or a stop wakes it.
  [[nodiscard]] std::optional<Clock::time_point> next_chore() const;
  // Does what is due at `now`. With the lock held, let go during the system calls.
  void do_chores(std::unique_lock<std::mutex>& lock, Clock::time_point now);
  // Makes released places free (never while a read is pinned); once the spill is `quiet`, gives
  // back the disk of the free places past the few kept, all of it when nothing is kept. With the
  // lock held, let go during the system calls.
  void give_back_released(std::unique_lock<std::mutex>& lock, bool quiet);
  // `count` free places, lowest first; none when the file is full.
  bool take_slots(std::unique_lock<std::mutex>& lock, const SpillBatch& batch,
                  std::vector<std::uint64_t>& out);
  // Places whose disk the file holds.
  [[nodiscard]] std::uint64_t disk_places() const { return end_ - holes_.size(); }
  // Whether the file may take the disk of `more` places beyond what it holds, as the file
  // system's free space allows. With the lock held, let go while the free space is asked.
  bool may_take_disk(std::unique_lock<std::mutex>& lock, std::uint64_t more);
  // The file system has too little room for the spill: said once until it has room again.
  void ran_short();
  enum class Wrote { all, no_room, failed };
  Wrote write_batch(const SpillBatch& batch, const std::vector<std::uint64_t>& slots);
  void fail(int error);

  const int fd_;
  // Writes past the page cache, or -1; only the writer uses it.
  int direct_fd_;
  const std::filesystem::path dir_;
  const std::uint64_t capacity_;
  const MakeRoom make_room_;
  const SpillOptions options_;  // its free_space always set
  // Places holding disk the file may reach before the file system's free space is asked again.
  std::uint64_t may_hold_ = 0;
  std::atomic<bool> short_of_disk_{false};
  // The line for this spell of a short disk was said; a spell ends once a batch took more disk
  // and was written.
  bool said_short_ = false;
  bool takes_disk_ = false;       // the batch being written takes disk the file did not hold
  Clock::time_point next_ask_{};  // while short: when the file system is asked again
  Clock::time_point last_batch_{};
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::shared_ptr<SpillBatch>> queue_;
  bool writing_ = false;
  // Released places or an unpinned read since the writer last looked at what is due.
  bool chores_changed_ = false;
  // Places to take back as free; while a read is pinned they stay here, neither reused nor given
  // back.
  std::vector<std::uint64_t> released_;
  std::set<std::uint64_t> free_;   // below end_, still holding their disk
  std::set<std::uint64_t> holes_;  // below end_, their disk given back
  std::size_t giving_back_ = 0;    // free places whose disk the writer is giving back now
  std::uint64_t end_ = 0;          // places ever used since the file was last emptied
  std::uint64_t used_ = 0;         // places holding chunks
  // Places holding chunks per owner, and whose each taken place is (a number of owner_of_).
  std::map<std::string, std::uint32_t> owner_of_;
  std::vector<std::uint64_t> owner_used_;
  std::uint64_t owners_holding_ = 0;  // owners with places in owner_used_
  std::vector<std::uint32_t> owner_;  // below end_
  bool usable_ = true;
  std::size_t pins_ = 0;  // while any, released places wait in released_
  std::function<void()> read_hook_;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace yav::nethost
