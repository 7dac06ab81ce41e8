#pragma once

// The chunk log of one net stream: every read from the stream's receive half becomes a numbered
// chunk, kept in a block of the node's chunk memory, and at most one broker connection (the
// subscriber) receives the chunks as "net-stream-data" events followed by one "net-stream-eof".
// A log is not synchronised: its owner keeps it behind a lock and calls every member with that
// lock held. Frames go to the subscriber while the lock is held, so live and replayed chunks never
// interleave and the subscriber sees seqs in order, without duplicates, with the end last; only a
// replay's reads of the spill may be made with the lock let go (see `subscribe_log`).
//
// What is kept, and for how long. A chunk counts as delivered once a subscriber has been sent it
// (or has subscribed from a later seq). Once the node's memory runs short, delivered chunks older
// than the newest few go to the node's spill, when it has one; a finished stream that a subscriber
// has been sent in full, its end included, needs no disk: it keeps in memory what it has there
// until memory wants room, and then gives it up. Chunks that come back from a full spill are
// handed to it again once it has room. A delivered chunk may be released:
// the oldest ones when the window of `capacity` chunks is full, or when the node's memory needs
// room and the spill cannot take them; all of them once the stream has finished and has had no
// subscriber for the memory's linger, and at once when its receive side broke off. The window
// slides only under a subscriber: without one, a full window has no room and the receive task
// waits (the peer is held by the stream's flow control), so that a brain that replaces one that
// died finds everything since the oldest kept chunk. A chunk nobody has been sent, or that a
// replay has yet to send, is never dropped. A subscriber that has been sent the whole of a
// finished stream, its end included, is let go, as nothing more can reach it. The local side
// gives a stream up once it has finished its own side and will read no more of it (see
// `local_finished`; for a stream this node opened, once its subscriber has also left or been sent
// the whole answer): its chunks are released and its receive task stops reading.
//
// How long a row stays. A log is `removable` from the stream table once the local side gave it
// up, or once it finished and has lingered without a subscriber (see `sweep`): after a subscriber
// was sent all of it or left, or, for a peer's stream that no subscriber took, after its end. A
// stream taken and read to its end therefore keeps its row, if not its chunks, until the local side
// has finished its half too: the brain's finishing send must find it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/poisonable.hpp"
#include "nethost/chunk_pool.hpp"
#include "nethost/conn_admission.hpp"
#include "nethost/stream_memory.hpp"
#include "nethost/stream_spill.hpp"
#include "nethost/untaken_count.hpp"
#include "quic/notify.hpp"
#include "wire/conn_writer.hpp"

namespace yav::nethost {

// Chunks each log's window holds; the oldest delivered ones make room first.
inline constexpr std::uint64_t kStreamLogCapacity = 4096;
// The most bytes one read from a receive half takes, and so the largest chunk.
inline constexpr std::size_t kMaxChunkBytes = kChunkBlockBytes;

using StreamClock = std::chrono::steady_clock;

// Process-wide counters of chunk appends, shared by every net host of the process and changed
// only while the wedge trace is on. Relaxed: they are diagnostics, not synchronisation.
struct StreamTraceCounters {
  std::atomic<std::uint64_t> stream_appends{0};
  std::atomic<std::uint64_t> stream_append_wait_total_us{0};
  std::atomic<std::uint64_t> stream_append_wait_max_us{0};
  std::atomic<std::uint64_t> live_sends{0};
};
inline constinit StreamTraceCounters stream_trace_counters;

// A chunk is in memory (its block in `data`), on its way to the spill (its block in `batch`) or
// in the spill (its place in `slot`); `data.size` is its size wherever it is.
struct StreamChunk {
  std::uint64_t seq = 0;
  std::uint64_t age = 0;  // node-wide order of arrival
  ChunkBytes data;
  std::shared_ptr<SpillBatch> batch;
  SpillSlot slot;
  [[nodiscard]] bool in_memory() const { return static_cast<bool>(data.block); }
};

// What a log needs of the stream it belongs to, set once when the stream is registered.
struct StreamLogLinks {
  std::weak_ptr<base::Poisonable<class StreamLog>> self;  // for the memory's line
  std::shared_ptr<quic::Notify> wake;                     // the receive task's
  std::function<void()> stop_reading;                     // ends the receive task's reads
  // The stream's place among those no subscriber has taken, held until one does; none for
  // streams this node opened.
  UntakenPlace untaken;
  // The source network of the stream's peer, whose streams together hold at most a share of the
  // spill.
  std::string source;
  // The stream's use of its connection: over once the local side gave the stream up, or once the
  // peer's side ended before anyone took it (a stream left lingering is no use of the
  // connection).
  StreamUse use;
};

// Consecutive chunks of a replay that are in the spill, read back with no lock held; the spill
// keeps their places as they are until the read is done.
struct ReplayRead {
  std::uint64_t replay = 0;  // the replay it belongs to
  std::uint64_t first_seq = 0;
  std::vector<std::size_t> sizes;
  std::vector<SpillSlot::Place> places;
  std::vector<std::uint8_t> bytes;  // the chunks' bytes one after another, once read
  bool read_ok = false;
  SpillReadPin pin;

  // Reads the chunks' bytes; any thread, no lock.
  void read();
};

class StreamLog {
 public:
  // `memory` may be null: such a log keeps its chunks in whatever blocks it is handed and is in
  // no budget's line.
  StreamLog(std::uint64_t stream_id, std::uint64_t capacity,
            std::shared_ptr<StreamMemory> memory = nullptr);
  StreamLog(const StreamLog&) = delete;
  StreamLog& operator=(const StreamLog&) = delete;
  ~StreamLog();

  void link(StreamLogLinks links);

  // How many more chunks can be kept: the free places of the window and, while a subscriber is
  // there, the delivered chunks at its front, which are dropped for them. More appends lower it,
  // and so does the subscriber leaving.
  [[nodiscard]] std::size_t room() const;
  [[nodiscard]] bool has_room() const { return room() > 0; }

  // Gives the chunk the next seq, keeps it and writes it to the subscriber, if any. A failed write
  // is ignored: the chunk stays kept (undelivered) and the subscriber attached. A stream that was
  // given up keeps nothing more. Call it only when has_room().
  void forward_stream_data(ChunkBytes bytes);

  // Makes `writer` the only subscriber (a former one is dropped without notice), replays every
  // kept chunk whose seq is at least `from_seq` and, once the stream has ended, its end. Chunks
  // in the spill are read back with the log's lock held; subscribe_log reads them without.
  void attach(std::shared_ptr<wire::ConnWriter> writer, std::uint64_t from_seq,
              StreamClock::time_point now);

  // A replay in steps, for a caller that lets the log's lock go while the spill is read: starts
  // one as attach does and sends what memory holds; while it returns true, the replay waits for
  // the chunks that `read` was given, which are to be read with the lock let go and handed back
  // with replay_read_done. Live chunks wait for the replay meanwhile, so the subscriber still
  // sees every seq in order, once.
  bool begin_replay(std::shared_ptr<wire::ConnWriter> writer, std::uint64_t from_seq,
                    StreamClock::time_point now, ReplayRead& read);
  bool replay_read_done(ReplayRead& read, StreamClock::time_point now);
  [[nodiscard]] bool replaying() const { return replaying_; }

  // The receive side ended (or, with `failed`, broke off): marks the log finished and tells the
  // subscriber. A stream that broke off can never be whole, so its chunks go as soon as no
  // subscriber is still being sent them. Later calls change nothing.
  void finish(StreamClock::time_point now, bool failed = false);

  // Drops the subscriber only if it is this very writer. When the local side has finished its
  // side of the stream, the subscriber leaving gives the stream up.
  void detach(const wire::ConnWriter* writer, StreamClock::time_point now);

  // The local side finished its side of the stream. On a stream the peer opened, that ends the
  // conversation for this node: it gives the stream up. On one it opened itself the answer may
  // still come: it is given up once its subscriber has left, or has been sent the answer to its
  // end.
  void local_finished(bool initiated_locally);

  // Makes room in the node's memory as its line allows: sends the chunks delivered to the spill,
  // or, without one, releases them; false when there were none.
  bool release_for_room();
  // Releases the chunks of a finished stream sent in full, to make room in the spill.
  void release_finished();
  // The writer of the spill is done with `batch`: `slots` holds the places of its chunks, or is
  // empty when they could not be written and their blocks come back.
  void spilled(SpillBatch& batch, std::vector<SpillSlot>& slots);
  // The bytes of a kept chunk, read back from the spill into `buffer` if they are there; empty
  // when they cannot be read.
  [[nodiscard]] std::span<const std::uint8_t> bytes_of(const StreamChunk& chunk,
                                                       std::vector<std::uint8_t>& buffer) const;
  // Once a finished stream's subscriber left at least the linger ago, releases its chunks and
  // makes it removable.
  void sweep(StreamClock::time_point now);

  [[nodiscard]] bool removable() const;
  [[nodiscard]] bool given_up() const { return given_up_; }
  std::uint64_t stream_id() const { return stream_id_; }
  const std::string& source() const { return links_.source; }
  // The seq the next chunk takes; after the end, the number of chunks the stream delivered.
  std::uint64_t next_seq() const { return next_seq_; }
  bool finished() const { return finished_; }
  const std::deque<StreamChunk>& chunks() const { return chunks_; }
  const std::shared_ptr<wire::ConnWriter>& subscriber() const { return subscriber_; }

 private:
  wire::FrameWrite write_chunk(const StreamChunk& chunk, std::span<const std::uint8_t> bytes);
  wire::FrameWrite write_chunk(const StreamChunk& chunk);
  // Tells the subscriber that the chunk at `seq` cannot be read back, and lets it go.
  void unreadable(std::uint64_t seq);
  // Goes on with the replay from replay_next_: sends what memory holds; true when the next chunks
  // are in the spill, and `read` then names them; false when the replay is over.
  bool replay_on(StreamClock::time_point now, ReplayRead& read);
  void end_replay(StreamClock::time_point now);
  // Chunks below this seq may be dropped: those a subscriber was sent, but none a replay has yet
  // to send.
  std::uint64_t droppable_end() const {
    return replaying_ ? std::min(delivered_, replay_next_) : delivered_;
  }
  // Chunks below this seq may leave the window for new ones; without a subscriber none may: the
  // window then keeps what the last one was sent, from which a brain that replaces it replays.
  std::uint64_t window_end() const { return subscriber_ ? droppable_end() : 0; }
  // Writes the end; a subscriber that has now been sent everything is let go.
  void write_eof(StreamClock::time_point now);
  bool sent_in_full() const {
    return finished_ && taken_ && delivered_ == next_seq_ && !replaying_;
  }
  void give_up();
  // Releases a stream that broke off once no subscriber is still being sent it.
  void release_if_failed(StreamClock::time_point now);
  void release_all();
  void pop_front();
  // Hands delivered chunks to the spill: those past the newest few, or with `all` every one.
  // False when it handed none.
  bool spill_delivered(bool all);
  // Spills what may go and tells the memory where the log stands: after every change.
  void settle();
  // Tells the spill that the batches its chunks are on their way in need not be written.
  void disown_batches();
  // Tells the memory where this log now stands.
  void tell_memory();

  std::deque<StreamChunk> chunks_;  // oldest first, seqs consecutive
  std::uint64_t stream_id_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t capacity_;
  std::uint64_t delivered_ = 0;     // chunks below this seq were sent to a subscriber
  std::uint64_t spill_from_ = 0;    // chunks below this seq were handed to the spill
  std::uint64_t returned_end_ = 0;  // chunks below this seq may have come back from the spill
  std::size_t in_memory_ = 0;       // kept chunks that hold their block
  std::shared_ptr<wire::ConnWriter> subscriber_;
  bool replaying_ = false;
  std::uint64_t replay_next_ = 0;  // the seq the replay sends next
  std::uint64_t replay_ = 0;       // counts replays, so a read for a former one is dropped
  bool finished_ = false;
  bool failed_ = false;  // the receive side broke off rather than ended
  bool taken_ = false;   // a subscriber attached at some point
  bool local_finished_ = false;
  bool given_up_ = false;
  bool released_ = false;  // its chunks were let go for good
  bool lingered_ = false;  // finished, it waited the linger out without a subscriber
  std::optional<StreamClock::time_point> idle_since_;
  std::shared_ptr<StreamMemory> memory_;
  StreamLogLinks links_;
  Releasable placed_ = Releasable::none;
  std::uint64_t placed_age_ = 0;
  bool placed_spilled_ = false;
};

// Makes `writer` the subscriber of `log` from `from_seq` on, as StreamLog::attach does, but reads
// what the spill holds with the log's lock let go, so that nobody else who needs the log (the
// receive task, a listing) waits on the disk meanwhile. Whether the log is then removable from
// the stream table; `lock_wait_us`, when given, is told how long the first wait for the lock was.
bool subscribe_log(const StreamLogHandle& log, std::shared_ptr<wire::ConnWriter> writer,
                   std::uint64_t from_seq, StreamClock::time_point now,
                   std::uint64_t* lock_wait_us = nullptr);

}  // namespace yav::nethost
