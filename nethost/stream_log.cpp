#include "nethost/stream_log.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/trace.hpp"
#include "wire/msg.hpp"
#include "wire/stream_frame.hpp"

namespace yav::nethost {

namespace {

std::span<const std::byte> frame_bytes(const std::string& frame) {
  return std::as_bytes(std::span(frame.data(), frame.size()));
}

// Delivered chunks a log keeps in memory, the newest, before it hands older ones to the spill.
constexpr std::uint64_t kKeptDelivered = 16;

}  // namespace

StreamLog::StreamLog(std::uint64_t stream_id, std::uint64_t capacity,
                     std::shared_ptr<StreamMemory> memory)
    : stream_id_(stream_id), capacity_(capacity), memory_(std::move(memory)) {}

StreamLog::~StreamLog() {
  // Before the hold on the memory, which the spill's places of the chunks need, goes.
  chunks_.clear();
}

void StreamLog::link(StreamLogLinks links) { links_ = std::move(links); }

std::size_t StreamLog::room() const {
  const std::size_t kept = chunks_.size();
  const std::size_t free = capacity_ > kept ? static_cast<std::size_t>(capacity_ - kept) : 0;
  const std::uint64_t droppable = window_end();
  if (chunks_.empty() || chunks_.front().seq >= droppable) return free;
  return free +
         static_cast<std::size_t>(std::min<std::uint64_t>(kept, droppable - chunks_.front().seq));
}

std::span<const std::uint8_t> StreamLog::bytes_of(const StreamChunk& chunk,
                                                  std::vector<std::uint8_t>& buffer) const {
  if (chunk.in_memory()) return chunk.data.block.bytes().first(chunk.data.size);
  if (chunk.batch) {
    const ChunkBytes& held = chunk.batch->chunks[chunk.seq - chunk.batch->first_seq];
    return held.block.bytes().first(chunk.data.size);
  }
  buffer.resize(chunk.data.size);
  if (chunk.slot && memory_ && memory_->spill() && memory_->spill()->read(chunk.slot, buffer)) {
    return buffer;
  }
  return {};
}

void ReplayRead::read() {
  read_ok = false;
  std::size_t total = 0;
  for (const std::size_t size : sizes) total += size;
  bytes.resize(total);
  if (pin.spill() == nullptr) return;
  std::size_t at = 0;
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (!pin.spill()->read_place(places[i], std::span(bytes).subspan(at, sizes[i]))) return;
    at += sizes[i];
  }
  read_ok = true;
}

void StreamLog::unreadable(std::uint64_t seq) {
  // The subscriber would see a gap, and then an end that passes the stream off as whole: it is
  // told and let go instead, with nothing after the error.
  const std::string what =
      "chunk seq " + std::to_string(seq) + " cannot be read back from the spill";
  base::diag_line("net host: stream " + std::to_string(stream_id_) + " " + what);
  wire::send_error_event(
      *subscriber_, "stream " + std::to_string(stream_id_) + " cannot be replayed: its " + what);
  subscriber_.reset();
}

wire::FrameWrite StreamLog::write_chunk(const StreamChunk& chunk,
                                        std::span<const std::uint8_t> bytes) {
  // Frames are written one at a time per thread, so each thread keeps one buffer for them.
  thread_local std::string frame;
  wire::encode_stream_data_frame(frame, stream_id_, chunk.seq, bytes);
  const wire::FrameWrite wrote = subscriber_->write_encoded(frame_bytes(frame));
  if (wrote == wire::FrameWrite::written) delivered_ = std::max(delivered_, chunk.seq + 1);
  return wrote;
}

wire::FrameWrite StreamLog::write_chunk(const StreamChunk& chunk) {
  // One buffer per thread for the bytes read back from the spill.
  thread_local std::vector<std::uint8_t> read_back;
  const auto bytes = bytes_of(chunk, read_back);
  if (bytes.size() != chunk.data.size) {
    unreadable(chunk.seq);
    return wire::FrameWrite::skipped;
  }
  return write_chunk(chunk, bytes);
}

void StreamLog::write_eof(StreamClock::time_point now) {
  const wire::FrameWrite wrote =
      subscriber_->write(wire::net_stream_eof_envelope(stream_id_, next_seq_));
  if (wrote == wire::FrameWrite::written && delivered_ == next_seq_) {
    subscriber_.reset();
    idle_since_ = now;
    // The local side has finished its half too: nobody here needs anything of it any more.
    if (local_finished_) give_up();
  }
}

void StreamLog::forward_stream_data(ChunkBytes bytes) {
  if (given_up_) return;  // nobody here reads it any more
  const std::uint64_t seq = next_seq_++;
  // A read that took its blocks while a subscriber was there may bring more than the window
  // holds once it has gone: the next chunks sent to a subscriber bring the window back.
  while (chunks_.size() >= capacity_ && chunks_.front().seq < window_end()) pop_front();
  const std::uint64_t age = memory_ ? memory_->take_age() : seq;
  if (bytes.block) ++in_memory_;
  chunks_.push_back(StreamChunk{.seq = seq, .age = age, .data = std::move(bytes)});

  const bool trace = base::wedge_trace_enabled();
  if (replaying_) {
    settle();  // the replay sends it in its turn
    return;
  }
  if (!subscriber_) {
    if (trace) {
      base::diag_line("WEDGE_TRACE c3-DROP: stream=" + std::to_string(stream_id_) +
                      " append seq=" + std::to_string(seq) + " but NO subscriber yet");
    }
    settle();
    return;
  }
  const wire::FrameWrite wrote = write_chunk(chunks_.back());
  settle();
  if (wrote == wire::FrameWrite::skipped || !trace) return;
  const std::uint64_t count =
      stream_trace_counters.live_sends.fetch_add(1, std::memory_order_relaxed) + 1;
  const bool ok = wrote == wire::FrameWrite::written;
  if (count == 1 || count % 256 == 0 || !ok) {
    base::diag_line("WEDGE_TRACE c3: stream=" + std::to_string(stream_id_) +
                    " live-send seq=" + std::to_string(seq) + " count=" + std::to_string(count) +
                    " write_ok=" + (ok ? "true" : "false"));
  }
}

void StreamLog::attach(std::shared_ptr<wire::ConnWriter> writer, std::uint64_t from_seq,
                       StreamClock::time_point now) {
  ReplayRead read;
  bool more = begin_replay(std::move(writer), from_seq, now, read);
  while (more) {
    read.read();
    more = replay_read_done(read, now);
  }
}

bool StreamLog::begin_replay(std::shared_ptr<wire::ConnWriter> writer, std::uint64_t from_seq,
                             StreamClock::time_point now, ReplayRead& read) {
  subscriber_ = std::move(writer);
  idle_since_.reset();
  taken_ = true;
  links_.untaken.give_back();
  // Asking from a later seq says the earlier chunks are not needed.
  delivered_ = std::max(delivered_, std::min(from_seq, next_seq_));
  replaying_ = true;
  replay_next_ = std::max(from_seq, chunks_.empty() ? next_seq_ : chunks_.front().seq);
  ++replay_;
  return replay_on(now, read);
}

bool StreamLog::replay_on(StreamClock::time_point now, ReplayRead& read) {
  while (subscriber_ && !chunks_.empty() && replay_next_ <= chunks_.back().seq) {
    const std::uint64_t front = chunks_.front().seq;
    const StreamChunk& chunk = chunks_[replay_next_ - front];
    if (!chunk.in_memory() && !chunk.batch && chunk.slot && memory_ && memory_->spill()) {
      // A run of chunks in the spill, read back in one go.
      read = ReplayRead{};
      read.replay = replay_;
      read.first_seq = replay_next_;
      for (std::uint64_t seq = replay_next_;
           seq <= chunks_.back().seq && read.places.size() < kSpillBatchChunks; ++seq) {
        const StreamChunk& next = chunks_[seq - front];
        if (next.in_memory() || next.batch || !next.slot) break;
        read.places.push_back(next.slot.place());
        read.sizes.push_back(next.data.size);
      }
      read.pin = SpillReadPin(memory_->spill()->shared_from_this());
      return true;
    }
    // A failed write breaks the writer for good: the rest would fail at once, so they are not
    // even encoded.
    if (write_chunk(chunk) == wire::FrameWrite::failed) break;
    ++replay_next_;
  }
  end_replay(now);
  return false;
}

bool StreamLog::replay_read_done(ReplayRead& read, StreamClock::time_point now) {
  SpillReadPin pin = std::move(read.pin);
  // A newer subscriber, or none: this replay is over.
  if (!replaying_ || read.replay != replay_) return false;
  if (chunks_.empty() || chunks_.front().seq > read.first_seq) {
    // Given up or released meanwhile: nothing is left to send.
    end_replay(now);
    return false;
  }
  if (!read.read_ok) {
    unreadable(read.first_seq);
    end_replay(now);
    return false;
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < read.sizes.size(); ++i) {
    const StreamChunk& chunk = chunks_[read.first_seq + i - chunks_.front().seq];
    const auto bytes = std::span<const std::uint8_t>(read.bytes).subspan(at, read.sizes[i]);
    at += read.sizes[i];
    if (write_chunk(chunk, bytes) == wire::FrameWrite::failed) {
      end_replay(now);
      return false;
    }
    ++replay_next_;
  }
  // What the replay has sent may make room in the window for the receive task.
  if (links_.wake) links_.wake->notify_one();
  return replay_on(now, read);
}

void StreamLog::end_replay(StreamClock::time_point now) {
  replaying_ = false;
  if (finished_ && subscriber_) write_eof(now);
  // A replay that could not be read let its subscriber go: the linger for another one begins.
  if (finished_ && !subscriber_ && !idle_since_) idle_since_ = now;
  release_if_failed(now);
  settle();
  if (links_.wake) links_.wake->notify_one();  // the window may have room again
}

void StreamLog::finish(StreamClock::time_point now, bool failed) {
  if (finished_) return;
  finished_ = true;
  failed_ = failed;
  if (!taken_) links_.use.end();
  if (!taken_ && links_.untaken) {
    // The peer's stream ended before any brain took it, which is how a peer that is gone leaves
    // its streams: it waits out the linger, then goes, so that reconnects grow nothing.
    idle_since_ = now;
  }
  if (replaying_) {
    // The replay ends with the end.
  } else if (subscriber_) {
    write_eof(now);
  } else if (taken_) {
    // Its brain left before the end: a replacement may still come within the linger.
    idle_since_ = now;
  }
  release_if_failed(now);
  settle();
}

void StreamLog::release_if_failed(StreamClock::time_point now) {
  if (!failed_ || subscriber_ || released_) return;
  release_all();
  if (!idle_since_) idle_since_ = now;
}

void StreamLog::detach(const wire::ConnWriter* writer, StreamClock::time_point now) {
  if (subscriber_.get() != writer) return;
  subscriber_.reset();
  replaying_ = false;
  if (local_finished_) {
    give_up();
  } else if (finished_) {
    // Whether or not it was sent everything: a finished stream without a subscriber waits the
    // linger out for a replacement, and no longer.
    idle_since_ = now;
  }
  release_if_failed(now);
  settle();
}

void StreamLog::local_finished(bool initiated_locally) {
  local_finished_ = true;
  if (!initiated_locally || (taken_ && !subscriber_)) give_up();
}

void StreamLog::give_up() {
  if (given_up_) return;
  given_up_ = true;
  links_.untaken.give_back();  // nobody will take it now
  links_.use.end();
  delivered_ = next_seq_;
  release_all();
  if (links_.wake) links_.wake->notify_one();
  if (links_.stop_reading) links_.stop_reading();
}

void StreamLog::release_all() {
  disown_batches();
  chunks_.clear();
  in_memory_ = 0;
  spill_from_ = next_seq_;
  released_ = true;
  tell_memory();
}

void StreamLog::pop_front() {
  if (chunks_.front().in_memory()) --in_memory_;
  chunks_.pop_front();
}

bool StreamLog::spill_delivered(bool all) {
  StreamSpill* spill = memory_ ? memory_->spill() : nullptr;
  if (spill == nullptr || chunks_.empty() || links_.self.expired() || !spill->usable()) {
    return false;
  }
  const std::uint64_t front = chunks_.front().seq;
  std::uint64_t from = std::max(spill_from_, front);
  const std::uint64_t kept = all ? 0 : kKeptDelivered;
  bool handed = false;
  while (delivered_ > from + kept) {
    const std::uint64_t count =
        std::min<std::uint64_t>(kSpillBatchChunks, delivered_ - from - kept);
    // A part batch waits for more, unless everything delivered is to go.
    if (!all && count < kSpillBatchChunks) break;
    // Chunks that came back from a full spill go again once it has room for them, and not
    // before: the spill could make none for them.
    if (from < returned_end_ &&
        spill->free_slots(links_.source) < std::min(count, returned_end_ - from))
      break;
    auto batch = std::make_shared<SpillBatch>();
    batch->log = links_.self;
    batch->stream_id = stream_id_;
    batch->owner = links_.source;
    batch->first_seq = from;
    batch->chunks.reserve(count);
    for (std::uint64_t seq = from; seq < from + count; ++seq) {
      StreamChunk& chunk = chunks_[seq - front];
      if (!chunk.in_memory() || chunk.batch) break;
      batch->chunks.push_back(std::move(chunk.data));
      chunk.data.size = batch->chunks.back().size;
      chunk.batch = batch;
      --in_memory_;
    }
    // A chunk without bytes of its own is passed over.
    from += std::max<std::size_t>(1, batch->chunks.size());
    spill_from_ = from;
    if (batch->chunks.empty()) continue;
    spill->write(std::move(batch));
    handed = true;
  }
  return handed;
}

void StreamLog::disown_batches() {
  const SpillBatch* last = nullptr;
  for (const StreamChunk& chunk : chunks_) {
    if (!chunk.batch || chunk.batch.get() == last) continue;
    last = chunk.batch.get();
    chunk.batch->unwanted.store(true, std::memory_order_relaxed);
  }
}

void StreamLog::settle() {
  // What memory can hold needs no disk: delivered chunks go to the spill only once the node's
  // memory runs short, a few batches ahead of the receive tasks, so that their blocks are back
  // before a task waits for one. A stream whose end a subscriber took needs no disk at all: its
  // chunks stay in memory while there is room and are released when room is wanted, and batches
  // still on their way are not written.
  if (sent_in_full()) {
    disown_batches();
  } else if (memory_ != nullptr && memory_->running_short()) {
    spill_delivered(false);
  }
  tell_memory();
}

void StreamLog::spilled(SpillBatch& batch, std::vector<SpillSlot>& slots) {
  const bool written = !slots.empty();
  for (std::size_t i = 0; i < batch.chunks.size(); ++i) {
    const std::uint64_t seq = batch.first_seq + i;
    if (chunks_.empty() || seq < chunks_.front().seq || seq > chunks_.back().seq) continue;
    StreamChunk& chunk = chunks_[seq - chunks_.front().seq];
    if (chunk.batch.get() != &batch) continue;
    if (written) {
      chunk.slot = std::move(slots[i]);
    } else {
      chunk.data.block = std::move(batch.chunks[i].block);
      ++in_memory_;
      // Handed again once the spill has room.
      spill_from_ = std::min(spill_from_, seq);
      returned_end_ = std::max(returned_end_, seq + 1);
    }
    chunk.batch.reset();
  }
  tell_memory();
}

bool StreamLog::release_for_room() {
  if (chunks_.empty()) return false;
  // A stream whose end was taken gives its chunks up rather than write them.
  if (sent_in_full()) {
    if (in_memory_ == 0) return false;
    release_all();
    return true;
  }
  // Their blocks come back once written, and wake whoever waits for one. Without a spill, or for
  // chunks that came back from it unwritten, the chunks themselves go.
  if (spill_delivered(true)) {
    tell_memory();
    return true;
  }
  // Older chunks go with the first one in memory, so that the kept ones stay consecutive; chunks
  // on their way to the spill or in it are kept when no delivered one holds memory.
  const std::uint64_t unsent = next_seq_ - std::max(droppable_end(), chunks_.front().seq);
  if (in_memory_ <= unsent) {
    tell_memory();
    return false;
  }
  while (!chunks_.empty() && chunks_.front().seq < droppable_end()) {
    const bool freed = chunks_.front().in_memory();
    pop_front();
    if (freed) {
      tell_memory();
      return true;
    }
  }
  tell_memory();
  return false;
}

void StreamLog::release_finished() {
  if (sent_in_full() && !chunks_.empty()) release_all();
}

void StreamLog::sweep(StreamClock::time_point now) {
  if (lingered_ || !idle_since_ || subscriber_ || !memory_) return;
  if (now - *idle_since_ < memory_->linger()) return;
  release_all();
  lingered_ = true;
}

bool StreamLog::removable() const { return given_up_ || (finished_ && !subscriber_ && lingered_); }

void StreamLog::tell_memory() {
  if (!memory_ || links_.self.expired()) return;
  Releasable what = Releasable::none;
  std::uint64_t age = 0;
  bool spilled = false;
  if (!chunks_.empty()) {
    // Chunks nobody was sent are always in memory; the rest of it holds delivered ones.
    const std::uint64_t unsent = next_seq_ - std::max(droppable_end(), chunks_.front().seq);
    if (in_memory_ > unsent) {
      what = sent_in_full() ? Releasable::finished : Releasable::delivered;
      if (what == Releasable::delivered) age = chunks_.front().age;
    }
    spilled = sent_in_full() && in_memory_ < chunks_.size();
  }
  if (what == placed_ && age == placed_age_ && spilled == placed_spilled_) return;
  placed_ = what;
  placed_age_ = age;
  placed_spilled_ = spilled;
  memory_->place(stream_id_, links_.self, what, age, spilled);
}

bool subscribe_log(const StreamLogHandle& log, std::shared_ptr<wire::ConnWriter> writer,
                   std::uint64_t from_seq, StreamClock::time_point now,
                   std::uint64_t* lock_wait_us) {
  ReplayRead read;
  bool more = false;
  {
    const auto asked = std::chrono::steady_clock::now();
    auto guard = log->lock();
    if (lock_wait_us != nullptr) {
      *lock_wait_us =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now() - asked)
                                         .count());
    }
    more = guard->begin_replay(std::move(writer), from_seq, now, read);
    if (!more) return guard->removable();
  }
  for (;;) {
    read.read();
    auto guard = log->lock();
    if (!guard->replay_read_done(read, now)) return guard->removable();
  }
}

}  // namespace yav::nethost
