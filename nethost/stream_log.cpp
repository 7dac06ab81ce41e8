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

}  // namespace

StreamLog::StreamLog(std::uint64_t stream_id, std::uint64_t capacity,
                     std::shared_ptr<StreamMemory> memory)
    : stream_id_(stream_id), capacity_(capacity), memory_(std::move(memory)) {}

StreamLog::~StreamLog() {
  if (counted_untaken_) links_.untaken->fetch_sub(1, std::memory_order_relaxed);
}

void StreamLog::link(StreamLogLinks links) { links_ = std::move(links); }

std::size_t StreamLog::room() const {
  const std::size_t kept = chunks_.size();
  const std::size_t free = capacity_ > kept ? static_cast<std::size_t>(capacity_ - kept) : 0;
  if (chunks_.empty() || chunks_.front().seq >= delivered_) return free;
  return free +
         static_cast<std::size_t>(std::min<std::uint64_t>(kept, delivered_ - chunks_.front().seq));
}

wire::FrameWrite StreamLog::write_chunk(const StreamChunk& chunk) {
  // Frames are written one at a time per thread, so each thread keeps one buffer for them.
  thread_local std::string frame;
  wire::encode_stream_data_frame(frame, stream_id_, chunk.seq, chunk.bytes());
  const wire::FrameWrite wrote = subscriber_->write_encoded(frame_bytes(frame));
  if (wrote == wire::FrameWrite::written) delivered_ = std::max(delivered_, chunk.seq + 1);
  return wrote;
}

void StreamLog::write_eof(StreamClock::time_point now) {
  const wire::FrameWrite wrote =
      subscriber_->write(wire::net_stream_eof_envelope(stream_id_, next_seq_));
  if (wrote == wire::FrameWrite::written && delivered_ == next_seq_) {
    subscriber_.reset();
    idle_since_ = now;
  }
}

void StreamLog::forward_stream_data(ChunkBytes bytes) {
  if (given_up_) return;  // nobody here reads it any more
  const std::uint64_t seq = next_seq_++;
  if (chunks_.size() >= capacity_ && chunks_.front().seq < delivered_) chunks_.pop_front();
  const std::uint64_t age = memory_ ? memory_->take_age() : seq;
  chunks_.push_back(StreamChunk{seq, age, std::move(bytes)});

  const bool trace = base::wedge_trace_enabled();
  if (!subscriber_) {
    if (trace) {
      base::diag_line("WEDGE_TRACE c3-DROP: stream=" + std::to_string(stream_id_) +
                      " append seq=" + std::to_string(seq) + " but NO subscriber yet");
    }
    replace();
    return;
  }
  const wire::FrameWrite wrote = write_chunk(chunks_.back());
  replace();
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
  subscriber_ = std::move(writer);
  idle_since_.reset();
  if (!taken_) {
    taken_ = true;
    if (counted_untaken_) {
      links_.untaken->fetch_sub(1, std::memory_order_relaxed);
      counted_untaken_ = false;
    }
  }
  // Asking from a later seq says the earlier chunks are not needed.
  delivered_ = std::max(delivered_, std::min(from_seq, next_seq_));
  for (const StreamChunk& chunk : chunks_) {
    if (chunk.seq < from_seq) continue;
    // A failed write breaks the writer for good: the rest would fail at once, so they are not
    // even encoded.
    if (write_chunk(chunk) == wire::FrameWrite::failed) break;
  }
  if (finished_) write_eof(now);
  replace();
  if (links_.wake) links_.wake->notify_one();  // the window may have room again
}

void StreamLog::finish(StreamClock::time_point now) {
  if (finished_) return;
  finished_ = true;
  if (!taken_ && links_.untaken) {
    links_.untaken->fetch_add(1, std::memory_order_relaxed);
    counted_untaken_ = true;
    // The peer's stream ended before any brain took it, which is how a peer that is gone leaves
    // its streams: it waits out the linger, then goes, so that reconnects grow nothing.
    idle_since_ = now;
  }
  if (subscriber_) write_eof(now);
  replace();
}

void StreamLog::detach(const wire::ConnWriter* writer, StreamClock::time_point now) {
  if (subscriber_.get() != writer) return;
  subscriber_.reset();
  if (local_finished_) {
    give_up();
  } else if (sent_in_full()) {
    idle_since_ = now;
  }
}

void StreamLog::local_finished(bool initiated_locally) {
  local_finished_ = true;
  if (!initiated_locally || (taken_ && !subscriber_)) give_up();
}

void StreamLog::give_up() {
  if (given_up_) return;
  given_up_ = true;
  delivered_ = next_seq_;
  release_all();
  if (links_.wake) links_.wake->notify_one();
  if (links_.stop_reading) links_.stop_reading();
}

void StreamLog::release_all() {
  chunks_.clear();
  released_ = true;
  replace();
}

bool StreamLog::release_for_room() {
  if (chunks_.empty()) return false;
  if (sent_in_full()) {
    release_all();
    return true;
  }
  if (chunks_.front().seq >= delivered_) return false;
  chunks_.pop_front();
  replace();
  return true;
}

void StreamLog::sweep(StreamClock::time_point now) {
  if (lingered_ || !idle_since_ || subscriber_ || !memory_) return;
  if (now - *idle_since_ < memory_->linger()) return;
  release_all();
  lingered_ = true;
}

bool StreamLog::removable() const { return given_up_ || (finished_ && !subscriber_ && lingered_); }

void StreamLog::replace() {
  if (!memory_ || links_.self.expired()) return;
  Releasable what = Releasable::none;
  std::uint64_t age = 0;
  if (!chunks_.empty()) {
    if (sent_in_full()) {
      what = Releasable::finished;
    } else if (chunks_.front().seq < delivered_) {
      what = Releasable::delivered;
      age = chunks_.front().age;
    }
  }
  if (what == placed_ && age == placed_age_) return;
  placed_ = what;
  placed_age_ = age;
  memory_->place(stream_id_, links_.self, what, age);
}

}  // namespace yav::nethost
