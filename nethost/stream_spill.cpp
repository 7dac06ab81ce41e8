#include "nethost/stream_spill.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/thread.hpp"
#include "base/trace.hpp"
#include "nethost/stream_log.hpp"

namespace yav::nethost {

namespace {

constexpr std::uint64_t kSlotBytes = kChunkBlockBytes;
// What the spill leaves free on its file system for everyone else.
constexpr std::uint64_t kFreeMarginBytes = 256ull << 20;
// How far the file grows on one look at the free space: 8 MiB.
constexpr std::uint64_t kGrowthSlots = 4 * kSpillBatchChunks;

// Places of the free space, less the margin, that the spill may take.
std::uint64_t slots_free(std::optional<std::uint64_t> free_bytes) {
  if (!free_bytes) return UINT64_MAX;  // cannot tell: the budget alone holds it
  return *free_bytes > kFreeMarginBytes ? (*free_bytes - kFreeMarginBytes) / kSlotBytes : 0;
}

void say_unusable(const std::filesystem::path& dir, int error) {
  base::diag_line("net host: the stream spill in " + dir.string() + " cannot be written (" +
                  std::strerror(error) + "); streams keep what they were sent in memory");
}

// An unlinked file of mode 0600 in `dir`: -1 with errno set when none can be made.
int open_unlinked(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT)) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string pattern = (dir / "yav-spill-XXXXXX").string();
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fd;
  ::unlink(pattern.c_str());
  (void)::fchmod(fd, 0600);
  return fd;
}

// A second opening of the spill file that writes past the page cache, or -1 where the file system
// does not take direct writes. Written through the page cache, every batch would first be copied
// there, and on a disk it would then sit there dirty beside the node's own files until written
// back; written directly it goes from the chunks' blocks to the disk. Reads keep the first
// opening: a replay reads what a direct write left on the disk.
int open_direct(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::open(self.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
}

// Direct writes take memory, offsets and lengths on the file system's boundaries; a chunk's block
// and its place always lie on boundaries of a page.
constexpr std::uintptr_t kDirectAlign = 4096;

bool direct_aligned(const iovec* pieces, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if ((reinterpret_cast<std::uintptr_t>(pieces[i].iov_base) | pieces[i].iov_len) % kDirectAlign !=
        0) {
      return false;
    }
  }
  return true;
}

}  // namespace

SpillSlot::SpillSlot(SpillSlot&& other) noexcept
    : spill_(std::exchange(other.spill_, nullptr)), index_(other.index_) {}

SpillSlot& SpillSlot::operator=(SpillSlot&& other) noexcept {
  if (this != &other) {
    give_back();
    spill_ = std::exchange(other.spill_, nullptr);
    index_ = other.index_;
  }
  return *this;
}

SpillSlot::~SpillSlot() { give_back(); }

void SpillSlot::give_back() noexcept {
  if (spill_ != nullptr) std::exchange(spill_, nullptr)->release(index_);
}

std::optional<std::uint64_t> StreamSpill::statvfs_free(int fd) {
  struct statvfs fs {};
  if (::fstatvfs(fd, &fs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

SpillReadPin::SpillReadPin(std::shared_ptr<StreamSpill> spill) : spill_(std::move(spill)) {
  if (spill_) spill_->pin();
}

SpillReadPin& SpillReadPin::operator=(SpillReadPin&& other) noexcept {
  if (this != &other) {
    let_go();
    spill_ = std::move(other.spill_);
  }
  return *this;
}

SpillReadPin::~SpillReadPin() { let_go(); }

void SpillReadPin::let_go() noexcept {
  if (spill_) std::exchange(spill_, nullptr)->unpin();
}

void StreamSpill::pin() {
  std::lock_guard lock(mutex_);
  ++pins_;
}

void StreamSpill::unpin() noexcept {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    --pins_;
    wake = pins_ == 0 && !released_.empty() && !writing_;
    chores_changed_ = chores_changed_ || wake;
  }
  if (wake) work_.notify_one();
}

std::shared_ptr<StreamSpill> StreamSpill::open(const std::filesystem::path& dir,
                                               std::uint64_t budget_bytes, MakeRoom make_room,
                                               SpillOptions options) {
  if (budget_bytes / kSlotBytes == 0) return nullptr;
  const int fd = open_unlinked(dir);
  if (fd < 0) {
    say_unusable(dir, errno);
    return nullptr;
  }
  if (!options.free_space) options.free_space = &StreamSpill::statvfs_free;
  // A file system short of room now may have room later: it is asked as the file takes disk.
  std::shared_ptr<StreamSpill> spill(new StreamSpill(fd, open_direct(fd), dir,
                                                     budget_bytes / kSlotBytes,
                                                     std::move(make_room), std::move(options)));
  spill->writer_ = base::spawn_thread("yav-spill", [spill] { spill->run(); });
  return spill;
}

StreamSpill::StreamSpill(int fd, int direct_fd, std::filesystem::path dir, std::uint64_t capacity,
                         MakeRoom make_room, SpillOptions options)
    : fd_(fd),
      direct_fd_(direct_fd),
      dir_(std::move(dir)),
      capacity_(capacity),
      make_room_(std::move(make_room)),
      options_(std::move(options)) {}

// Runs where the last hold goes: the owner's thread, or the writer's own as it ends.
StreamSpill::~StreamSpill() {
  if (direct_fd_ >= 0) ::close(direct_fd_);
  ::close(fd_);
}

void StreamSpill::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  if (!writer_.joinable()) return;
  if (writer_.get_id() == std::this_thread::get_id()) {
    writer_.detach();
  } else {
    writer_.join();
  }
}

bool StreamSpill::usable() const {
  std::lock_guard lock(mutex_);
  return usable_;
}

std::uint64_t StreamSpill::slots_used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::uint64_t StreamSpill::owner_share(bool holds) const {
  const std::uint64_t owners = owners_holding_ + (holds ? 0 : 1);
  return std::max<std::uint64_t>(kSpillBatchChunks,
                                 capacity_ / std::max<std::uint64_t>(kSpillMinOwners, owners));
}

std::uint64_t StreamSpill::free_slots(const std::string& owner) const {
  std::lock_guard lock(mutex_);
  // Past the file's end only as far as the file system was last seen to allow; places below it
  // count as room whether or not they still hold their disk, and ask for it when taken.
  const std::uint64_t reusable = free_.size() + holes_.size() + giving_back_ + released_.size();
  const std::uint64_t room = std::min(
      capacity_ - used_, reusable + (may_hold_ > disk_places() ? may_hold_ - disk_places() : 0));
  const auto it = owner_of_.find(owner);
  const std::uint64_t held = it == owner_of_.end() ? 0 : owner_used_[it->second];
  const std::uint64_t share = owner_share(held > 0);
  return std::min(room, share > held ? share - held : 0);
}

std::size_t StreamSpill::batches_pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + (writing_ ? 1 : 0);
}

std::uint64_t StreamSpill::allocated_bytes() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_blocks) * 512;  // st_blocks counts 512-byte units
}

std::uint64_t StreamSpill::cached_bytes() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || info.st_size <= 0) return 0;
  const auto size = static_cast<std::size_t>(info.st_size);
  // A mapping that is never touched faults nothing in; it only lets mincore ask.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, 0);
  if (map == MAP_FAILED) return 0;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((size + page - 1) / page);
  std::uint64_t cached = 0;
  if (::mincore(map, size, resident.data()) == 0) {
    for (const unsigned char in : resident) cached += (in & 1) != 0 ? page : 0;
  }
  ::munmap(map, size);
  return cached;
}

void StreamSpill::write(std::shared_ptr<SpillBatch> batch) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(batch));
  }
  work_.notify_one();
}

bool StreamSpill::read(const SpillSlot& slot, std::span<std::uint8_t> out) const {
  return read_place(slot.index_, out);
}

bool StreamSpill::read_place(SpillSlot::Place place, std::span<std::uint8_t> out) const {
  if (read_hook_) read_hook_();
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                              static_cast<off_t>(place * kSlotBytes + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void StreamSpill::release(std::uint64_t index) noexcept {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    --used_;
    if (--owner_used_[owner_[index]] == 0) --owners_holding_;
    // The writer is woken once for a run of releases, to look at what is to be given back.
    wake = released_.empty() && !writing_;
    chores_changed_ = chores_changed_ || wake;
    released_.push_back(index);
    // An empty spill asks the file system afresh with its next batch.
    if (used_ == 0) short_of_disk_.store(false, std::memory_order_release);
  }
  if (wake) work_.notify_one();
}

std::optional<StreamSpill::Clock::time_point> StreamSpill::next_chore() const {
  std::optional<Clock::time_point> at;
  const auto sooner = [&](Clock::time_point when) { at = at ? std::min(*at, when) : when; };
  if (pins_ == 0 &&
      (!released_.empty() || (used_ == 0 && end_ > 0) || free_.size() > kSpillFreeKept)) {
    sooner(last_batch_ + options_.quiet_give_back);
  }
  if (short_of_disk_.load(std::memory_order_relaxed)) sooner(next_ask_);
  return at;
}

void StreamSpill::do_chores(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
  give_back_released(lock, now >= last_batch_ + options_.quiet_give_back);
  if (!short_of_disk_.load(std::memory_order_relaxed) || now < next_ask_) return;
  lock.unlock();
  const std::uint64_t free = slots_free(options_.free_space(fd_));
  lock.lock();
  next_ask_ = now + options_.short_reask;
  // Room for a few batches again: the spill takes batches as before, and says so if it runs short
  // again.
  if (free >= kGrowthSlots) {
    may_hold_ = std::min(capacity_, disk_places() + std::min(free, kGrowthSlots));
    short_of_disk_.store(false, std::memory_order_release);
  }
}

void StreamSpill::give_back_released(std::unique_lock<std::mutex>& lock, bool quiet) {
  // A pinned read may still be reading a released place: until it is done, the place is neither
  // taken again nor given back.
  if (pins_ > 0) return;
  free_.insert(released_.begin(), released_.end());
  released_.clear();
  if (!quiet) return;
  if (used_ == 0) {
    if (end_ == 0) return;
    // Nothing is kept: the file starts over, and its disk goes back in one call.
    (void)::ftruncate(fd_, 0);
    free_.clear();
    holes_.clear();
    end_ = 0;
    may_hold_ = 0;
    return;
  }
  if (free_.size() <= kSpillFreeKept) return;
  // The highest free places past the few kept give their disk back; neighbours in one call, as a
  // released stream gives back long runs. Only the writer changes the places, so they stay as
  // they are while the lock is let go; the logs meanwhile count them as free.
  std::vector<std::uint64_t> places;
  while (free_.size() > kSpillFreeKept) {
    const auto last = std::prev(free_.end());
    places.push_back(*last);
    free_.erase(last);
  }
  giving_back_ = places.size();
  lock.unlock();
  std::sort(places.begin(), places.end());
  for (std::size_t i = 0; i < places.size();) {
    std::size_t j = i + 1;
    while (j < places.size() && places[j] == places[j - 1] + 1) ++j;
    (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      static_cast<off_t>(places[i] * kSlotBytes),
                      static_cast<off_t>((j - i) * kSlotBytes));
    i = j;
  }
  lock.lock();
  holes_.insert(places.begin(), places.end());
  giving_back_ = 0;
  // What was given back may be taken by others meanwhile: taking it again asks first.
  may_hold_ = std::min(may_hold_, disk_places());
}

bool StreamSpill::take_slots(std::unique_lock<std::mutex>& lock, const SpillBatch& batch,
                             std::vector<std::uint64_t>& out) {
  const std::size_t count = batch.chunks.size();
  out.clear();
  // No one owner holds more than its share; its batch past that comes back, and nothing another
  // owner keeps is released for it.
  const auto [named, fresh_owner] =
      owner_of_.try_emplace(batch.owner, static_cast<std::uint32_t>(owner_used_.size()));
  if (fresh_owner) owner_used_.push_back(0);
  const std::uint32_t owner = named->second;
  for (int tries = 0; owner_used_[owner] + count > owner_share(owner_used_[owner] > 0); ++tries) {
    // Its own lingering streams may make room for it.
    if (tries >= 8 || !make_room_ || stopping_) return false;
    lock.unlock();
    const bool made = make_room_(batch.stream_id, &batch.owner);
    lock.lock();
    if (!made) return false;
  }
  bool disk_short = false;
  for (int tries = 0;; ++tries) {
    // Released places a pinned read holds stay in released_, and are not counted here.
    give_back_released(lock, false);
    if (capacity_ - used_ - released_.size() >= count) {
      // Places that still hold their disk take none; holes and places past the file's end do.
      const std::uint64_t more = count - std::min<std::uint64_t>(count, free_.size());
      takes_disk_ = more > 0;
      disk_short = more > 0 && !may_take_disk(lock, more);
      if (!disk_short) break;
    }
    // Once stopped, what makes room may be gone.
    if (tries >= 8 || !make_room_ || stopping_) break;
    lock.unlock();
    const bool made = make_room_(batch.stream_id, nullptr);
    lock.lock();
    if (!made) break;
  }
  if (disk_short || capacity_ - used_ - released_.size() < count) {
    if (disk_short) ran_short();
    return false;
  }
  // Places that still hold their disk first, then holes, then the end of the file.
  for (auto* places : {&free_, &holes_}) {
    while (out.size() < count && !places->empty()) {
      out.push_back(*places->begin());
      places->erase(places->begin());
    }
  }
  while (out.size() < count) out.push_back(end_++);
  std::sort(out.begin(), out.end());
  used_ += count;
  if (owner_.size() < end_) owner_.resize(end_);
  for (const std::uint64_t place : out) owner_[place] = owner;
  if (owner_used_[owner] == 0) ++owners_holding_;
  owner_used_[owner] += count;
  return true;
}

bool StreamSpill::may_take_disk(std::unique_lock<std::mutex>& lock, std::uint64_t more) {
  if (disk_places() + more <= may_hold_) return true;
  lock.unlock();
  const std::uint64_t free = slots_free(options_.free_space(fd_));
  lock.lock();
  // What the file holds is its own, whatever the file system says; it may take a few batches'
  // more before it asks again.
  may_hold_ = std::min(capacity_, disk_places() + std::min(free, kGrowthSlots));
  return disk_places() + more <= may_hold_;
}

void StreamSpill::ran_short() {
  short_of_disk_.store(true, std::memory_order_release);
  next_ask_ = Clock::now() + options_.short_reask;
  if (said_short_) return;
  said_short_ = true;
  base::diag_line("net host: the stream spill in " + dir_.string() + " stops at " +
                  std::to_string(disk_places() * kSlotBytes >> 20) +
                  " MiB: its file system has little room left; what does not fit stays in memory");
}

StreamSpill::Wrote StreamSpill::write_batch(const SpillBatch& batch,
                                            const std::vector<std::uint64_t>& slots) {
  iovec pieces[kSpillBatchChunks];
  for (std::size_t i = 0; i < slots.size();) {
    // Places that follow each other in the file take one write.
    std::size_t j = i;
    std::size_t count = 0;
    do {
      const ChunkBytes& chunk = batch.chunks[j];
      pieces[count++] = iovec{chunk.block.bytes().data(), kSlotBytes};
      ++j;
    } while (j < slots.size() && slots[j] == slots[j - 1] + 1 && count < kSpillBatchChunks);
    auto offset = static_cast<off_t>(slots[i] * kSlotBytes);
    std::size_t left = count * kSlotBytes;
    iovec* at = pieces;
    while (left > 0) {
      const bool direct = direct_fd_ >= 0 && direct_aligned(at, pieces + count - at);
      const ssize_t n =
          ::pwritev(direct ? direct_fd_ : fd_, at, static_cast<int>(pieces + count - at), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EINVAL && direct) {
        // The file system refuses direct writes after all: the page cache it is.
        ::close(std::exchange(direct_fd_, -1));
        continue;
      }
      if (n <= 0) {
        const int error = n < 0 ? errno : ENOSPC;
        // A full disk (or quota) is a spill short of room, asked again later; anything else ends
        // it.
        if (error == ENOSPC || error == EDQUOT) return Wrote::no_room;
        fail(error);
        return Wrote::failed;
      }
      auto wrote = static_cast<std::size_t>(n);
      left -= wrote;
      offset += n;
      while (wrote > 0 && wrote >= at->iov_len) wrote -= (at++)->iov_len;
      if (wrote > 0) {
        at->iov_base = static_cast<std::uint8_t*>(at->iov_base) + wrote;
        at->iov_len -= wrote;
      }
    }
    i = j;
  }
  return Wrote::all;
}

void StreamSpill::fail(int error) {
  {
    std::lock_guard lock(mutex_);
    if (!usable_) return;
    usable_ = false;
  }
  say_unusable(dir_, error);
}

void StreamSpill::run() {
  std::unique_lock lock(mutex_);
  std::vector<std::uint64_t> places;
  for (;;) {
    const auto chore = next_chore();
    const auto woken = [&] { return stopping_ || !queue_.empty() || chores_changed_; };
    if (chore) {
      work_.wait_until(lock, *chore, woken);
    } else {
      work_.wait(lock, woken);
    }
    chores_changed_ = false;
    if (stopping_) return;
    if (queue_.empty()) {
      do_chores(lock, Clock::now());
      continue;
    }
    auto batch = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    last_batch_ = Clock::now();
    // Chunks released, or whose stream's end was taken, while they waited here need no disk.
    const bool placed = usable_ && !batch->unwanted.load(std::memory_order_relaxed) &&
                        take_slots(lock, *batch, places);
    lock.unlock();
    std::vector<SpillSlot> slots;
    if (placed) {
      const Wrote wrote = write_batch(*batch, places);
      if (wrote == Wrote::all) {
        // Disk taken and written: a shortage met again later is said again.
        if (takes_disk_) {
          lock.lock();
          said_short_ = false;
          lock.unlock();
        }
        slots.reserve(places.size());
        for (const std::uint64_t index : places) slots.push_back(SpillSlot(this, index));
      } else {
        lock.lock();
        // The places hold none of the batch: free again, and, where the disk was full, holding
        // no disk the file can count on.
        used_ -= places.size();
        const std::uint32_t owner = owner_[places.front()];
        owner_used_[owner] -= places.size();
        if (owner_used_[owner] == 0) --owners_holding_;
        if (wrote == Wrote::no_room) {
          holes_.insert(places.begin(), places.end());
          may_hold_ = disk_places();
          ran_short();
        } else {
          free_.insert(places.begin(), places.end());
        }
        lock.unlock();
      }
    }
    if (auto log = batch->log.lock()) log->lock()->spilled(*batch, slots);
    // Places the log did not take (its chunks went meanwhile) are released here, and the blocks
    // go back to the memory with the batch, with no log's lock held.
    slots.clear();
    batch.reset();
    lock.lock();
    writing_ = false;
  }
}

}  // namespace yav::nethost
