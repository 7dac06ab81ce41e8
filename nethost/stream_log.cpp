#include "nethost/stream_log.hpp"

#include <string_view>
#include <utility>

#include "base/trace.hpp"
#include "wire/msg.hpp"
#include "wire/stream_frame.hpp"

namespace yav::daemon {

namespace {

std::span<const std::byte> frame_bytes(const std::string& frame) {
  return std::as_bytes(std::span(frame.data(), frame.size()));
}

}  // namespace

StreamLog::StreamLog(std::uint64_t stream_id, std::uint64_t capacity)
    : stream_id_(stream_id), capacity_(capacity) {}

FrameWrite StreamLog::write_chunk(const StreamChunk& chunk) {
  // Frames are written one at a time per thread, so each thread keeps one buffer for them.
  thread_local std::string frame;
  encode_stream_data_frame(frame, stream_id_, chunk.seq, chunk.bytes);
  return subscriber_->write_encoded(frame_bytes(frame));
}

void StreamLog::write_eof() {
  send_event(*subscriber_, net_stream_eof_envelope(stream_id_, next_seq_));
}

void StreamLog::forward_stream_data(std::vector<std::uint8_t> bytes) {
  const std::uint64_t seq = next_seq_++;
  chunks_.push_back(StreamChunk{seq, std::move(bytes)});
  while (chunks_.size() > capacity_) chunks_.pop_front();

  const bool trace = base::wedge_trace_enabled();
  if (!subscriber_) {
    if (trace) {
      base::diag_line("WEDGE_TRACE c3-DROP: stream=" + std::to_string(stream_id_) +
                      " append seq=" + std::to_string(seq) + " but NO subscriber yet");
    }
    return;
  }
  const FrameWrite wrote = write_chunk(chunks_.back());
  if (wrote == FrameWrite::skipped || !trace) return;
  const std::uint64_t count =
      stream_trace_counters.live_sends.fetch_add(1, std::memory_order_relaxed) + 1;
  const bool ok = wrote == FrameWrite::written;
  if (count == 1 || count % 256 == 0 || !ok) {
    base::diag_line("WEDGE_TRACE c3: stream=" + std::to_string(stream_id_) +
                    " live-send seq=" + std::to_string(seq) + " count=" + std::to_string(count) +
                    " write_ok=" + (ok ? "true" : "false"));
  }
}

void StreamLog::attach(std::shared_ptr<ConnWriter> writer, std::uint64_t from_seq) {
  subscriber_ = std::move(writer);
  for (const StreamChunk& chunk : chunks_) {
    if (chunk.seq < from_seq) continue;
    // A failed write breaks the writer for good: the rest would fail at once, so they are not
    // even encoded.
    if (write_chunk(chunk) == FrameWrite::failed) break;
  }
  if (finished_) write_eof();
}

void StreamLog::finish() {
  if (finished_) return;
  finished_ = true;
  if (subscriber_) write_eof();
}

void StreamLog::detach(const ConnWriter* writer) {
  if (subscriber_.get() == writer) subscriber_.reset();
}

}  // namespace yav::daemon
