#pragma once

// The chunk log of one net stream: every read from the stream's receive half becomes a numbered
// chunk, the newest ones are kept whether or not anyone listens, and at most one broker connection
// (the subscriber) receives them as "net-stream-data" events followed by one "net-stream-eof".
// A log is not synchronised: its owner keeps it behind a lock and calls every member with that
// lock held. Frames go to the subscriber while the lock is held, so live and replayed chunks never
// interleave and the subscriber sees seqs in order, without duplicates, with the end last.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "wire/conn_writer.hpp"

namespace yav::daemon {

// Chunks each log keeps; older ones are dropped first.
inline constexpr std::uint64_t kStreamLogCapacity = 4096;
// The most bytes one read from a receive half takes, and so the largest chunk.
inline constexpr std::size_t kMaxChunkBytes = 65'536;

// Process-wide counters of chunk appends, shared by every net host of the process and changed
// only while the wedge trace is on. Relaxed: they are diagnostics, not synchronisation.
struct StreamTraceCounters {
  std::atomic<std::uint64_t> stream_appends{0};
  std::atomic<std::uint64_t> stream_append_wait_total_us{0};
  std::atomic<std::uint64_t> stream_append_wait_max_us{0};
  std::atomic<std::uint64_t> live_sends{0};
};
inline constinit StreamTraceCounters stream_trace_counters;

struct StreamChunk {
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> bytes;
};

class StreamLog {
 public:
  StreamLog(std::uint64_t stream_id, std::uint64_t capacity);

  // Gives `bytes` the next seq, keeps them (dropping the oldest chunk beyond the capacity) and
  // writes them to the subscriber, if any. A failed write is ignored: the chunk stays kept and the
  // subscriber attached.
  void forward_stream_data(std::vector<std::uint8_t> bytes);

  // Makes `writer` the only subscriber (a former one is dropped without notice), replays every
  // kept chunk whose seq is at least `from_seq` and, once the stream has ended, its end.
  void attach(std::shared_ptr<ConnWriter> writer, std::uint64_t from_seq);

  // The receive side ended (or failed): marks the log finished and tells the subscriber.
  // Later calls change nothing.
  void finish();

  // Drops the subscriber only if it is this very writer.
  void detach(const ConnWriter* writer);

  std::uint64_t stream_id() const { return stream_id_; }
  // The seq the next chunk takes; after the end, the number of chunks the stream delivered.
  std::uint64_t next_seq() const { return next_seq_; }
  bool finished() const { return finished_; }
  const std::deque<StreamChunk>& chunks() const { return chunks_; }
  const std::shared_ptr<ConnWriter>& subscriber() const { return subscriber_; }

 private:
  FrameWrite write_chunk(const StreamChunk& chunk);
  void write_eof();

  std::deque<StreamChunk> chunks_;  // oldest first, seqs consecutive
  std::uint64_t stream_id_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t capacity_;
  std::shared_ptr<ConnWriter> subscriber_;
  bool finished_ = false;
};

}  // namespace yav::daemon
