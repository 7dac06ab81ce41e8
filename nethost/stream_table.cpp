#include "nethost/stream_table.hpp"

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "base/trace.hpp"
#include "nethost/conn_admission.hpp"

namespace yav::nethost {

using base::IoErrorKind;
using base::IoResult;

namespace {

// The application code a half-written send half is reset with.
constexpr std::uint64_t kIncompleteSendResetCode = 0;

constexpr std::string_view kBrokenSendHalf =
    "stream send half was reset: an earlier send on this stream did not complete and may have "
    "delivered only part of its bytes";

std::uint64_t micros_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

void break_send_half(SendHalf& half) {
  half.broken = std::string(kBrokenSendHalf);
  std::visit(Overloaded{[](quic::SendStream& stream) { stream.reset(kIncompleteSendResetCode); },
                        [](quic::PipeWriter& pipe) { (void)pipe.shutdown(); }},
             half.half);
}

// Breaks the send half when the send it guards stops before `complete` (an error return, or the
// unwinding of a cancelled send).
class IncompleteSend {
 public:
  explicit IncompleteSend(SendHalf* half) : half_(half) {}
  IncompleteSend(const IncompleteSend&) = delete;
  IncompleteSend& operator=(const IncompleteSend&) = delete;
  ~IncompleteSend() {
    if (half_) break_send_half(*half_);
  }
  void complete() { half_ = nullptr; }

 private:
  SendHalf* half_;
};

quic::Task<IoResult<void>> write_half(SendHalf& half, std::span<const std::uint8_t> bytes) {
  if (auto* stream = std::get_if<quic::SendStream>(&half.half)) {
    auto written = co_await stream->write_all(bytes);
    if (!written) co_return base::io_fail(IoErrorKind::other, std::move(written.error()));
    co_return IoResult<void>{};
  }
  co_return co_await std::get<quic::PipeWriter>(half.half).write_all(bytes);
}

// Writes the pieces in order, telling `sent` how many have been written in full whenever more
// have.
quic::Task<IoResult<void>> write_pieces(SendHalf& half,
                                        std::span<const std::span<const std::uint8_t>> pieces,
                                        const std::function<void(std::size_t)>& sent) {
  if (auto* stream = std::get_if<quic::SendStream>(&half.half)) {
    std::size_t done = 0;
    std::uint64_t done_end = 0;  // where the pieces counted in `done` end
    auto written = co_await stream->write_all(pieces, [&](std::size_t queued) {
      const std::size_t before = done;
      while (done < pieces.size() && done_end + pieces[done].size() <= queued) {
        done_end += pieces[done].size();
        ++done;
      }
      if (done > before) sent(done);
    });
    if (!written) co_return base::io_fail(IoErrorKind::other, std::move(written.error()));
    if (done < pieces.size()) sent(pieces.size());  // only empty pieces were left
    co_return IoResult<void>{};
  }
  auto& pipe = std::get<quic::PipeWriter>(half.half);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto written = co_await pipe.write_all(pieces[i]);
    if (!written) co_return written;
    sent(i + 1);
  }
  co_return IoResult<void>{};
}

quic::Task<IoResult<void>> finish_half(SendHalf& half) {
  if (auto* stream = std::get_if<quic::SendStream>(&half.half)) {
    auto finished = co_await stream->finish();
    if (!finished) co_return base::io_fail(IoErrorKind::other, std::move(finished.error()));
    co_return IoResult<void>{};
  }
  co_return std::get<quic::PipeWriter>(half.half).shutdown();
}

// The application code of a stream refused, or no longer read, by this node.
constexpr std::uint64_t kStreamNotReadCode = 0;

// What holds the places a refused stream found full.
std::string untaken_words(const UntakenStreams::Full& full, const std::string& network) {
  const std::string held = std::to_string(full.held);
  switch (full.cap) {
    case UntakenStreams::Cap::peer:
      return held + " streams of it";
    case UntakenStreams::Cap::network:
      return held + " streams of its network " + network;
    case UntakenStreams::Cap::node:
      break;
  }
  return held + " streams of all peers";
}

// Removes the row of `stream_id` when its log has nothing left to keep.
void remove_if_done(NetShared& shared, std::uint64_t stream_id) {
  auto streams = shared.streams.lock();
  auto row = streams->find(stream_id);
  if (row == streams->end()) return;
  if (row->second->log->lock()->removable()) streams->erase(row);
}

void remove_all_done(NetShared& shared, std::vector<std::uint64_t>& stream_ids) {
  for (const std::uint64_t stream_id : stream_ids) remove_if_done(shared, stream_id);
  stream_ids.clear();
}

// A finish of the stream's send half went through: the log learns it, and the row goes if
// nothing is left to keep.
void locally_finished(NetShared& shared, StreamEntry& entry) {
  std::uint64_t stream_id = 0;
  {
    auto log = entry.log->lock();
    log->local_finished(entry.initiated_locally);
    stream_id = log->stream_id();
  }
  remove_if_done(shared, stream_id);
}

// Locks the log and forwards one chunk, timing the wait for the lock while the wedge trace is on.
void append_stream_chunk(const StreamLogHandle& log, ChunkBytes bytes) {
  if (!base::wedge_trace_enabled()) {
    log->lock()->forward_stream_data(std::move(bytes));
    return;
  }
  const auto asked = std::chrono::steady_clock::now();
  auto guard = log->lock();
  const std::uint64_t waited = micros_since(asked);
  auto& counters = stream_trace_counters;
  counters.stream_appends.fetch_add(1, std::memory_order_relaxed);
  counters.stream_append_wait_total_us.fetch_add(waited, std::memory_order_relaxed);
  std::uint64_t max = counters.stream_append_wait_max_us.load(std::memory_order_relaxed);
  while (waited > max && !counters.stream_append_wait_max_us.compare_exchange_weak(
                             max, waited, std::memory_order_relaxed)) {
  }
  guard->forward_stream_data(std::move(bytes));
}

// Waits until the log's window has room for one more chunk and a block of the node's memory is
// at hand; none once the local side gave the stream up.
quic::Task<std::optional<ChunkBlock>> next_block(const StreamLogHandle& log, NetShared& shared,
                                                 const std::shared_ptr<quic::Notify>& wake) {
  std::vector<std::uint64_t> emptied;
  for (;;) {
    bool room = false;
    bool read = false;
    {
      auto guard = log->lock();
      if (guard->given_up()) co_return std::nullopt;
      room = guard->has_room();
      read = guard->subscriber() != nullptr;
    }
    if (room) {
      auto block = shared.memory->take_block(wake, read, emptied);
      remove_all_done(shared, emptied);
      if (block) co_return block;
    }
    // A subscriber taking chunks, a block coming back, chunks that may make room or the stream
    // given up: each wakes it.
    co_await wake->notified();
  }
}

// The most blocks one read fills: a stream that came in faster than it was read is taken in one
// turn of the QUIC endpoint rather than in one hand-off to it per chunk.
constexpr std::size_t kBlocksPerRead = 16;
// A pipe's reads are served where they are made, one buffer at a time.
constexpr std::size_t blocks_per_read(const quic::RecvStream&) { return kBlocksPerRead; }
constexpr std::size_t blocks_per_read(const quic::PipeReader&) { return 1; }

// Blocks for the next read, at least one: the first as next_block gives it, then up to `most` in
// all as the log's window has room for them and the pool has them free at once (no kept chunk is
// given up for these). Empty once the local side gave the stream up.
quic::Task<void> next_blocks(const StreamLogHandle& log, NetShared& shared,
                             const std::shared_ptr<quic::Notify>& wake, std::size_t most,
                             std::vector<ChunkBlock>& blocks) {
  blocks.clear();
  auto first = co_await next_block(log, shared, wake);
  if (!first) co_return;
  blocks.push_back(std::move(*first));
  if (most == 1) co_return;
  std::size_t room = 0;
  bool read = false;
  {
    auto guard = log->lock();
    room = guard->room();
    read = guard->subscriber() != nullptr;
  }
  while (blocks.size() < std::min(most, room)) {
    auto more = shared.memory->try_take_free(read);
    if (!more) break;
    blocks.push_back(std::move(*more));
  }
}

// One read into `outs`, filled in order: how many bytes, or none at the end of the stream or on
// an error (which end the log alike, but that `failed`, when given, is set on an error).
quic::Task<std::optional<std::size_t>> read_some(quic::RecvStream& recv,
                                                 std::span<const std::span<std::uint8_t>> outs,
                                                 bool* failed = nullptr) {
  auto got = co_await recv.read_into(outs);
  if (failed != nullptr) *failed = !got;
  if (!got || !*got) co_return std::nullopt;
  co_return **got;
}

quic::Task<std::optional<std::size_t>> read_some(quic::PipeReader& recv,
                                                 std::span<const std::span<std::uint8_t>> outs,
                                                 bool* failed = nullptr) {
  auto got = co_await recv.read(outs.front());
  if (failed != nullptr) *failed = !got;
  if (!got || *got == 0) co_return std::nullopt;
  co_return *got;
}

// The peer is told to stop sending; a pipe's writer learns it when the reader goes.
void stop_half(quic::RecvStream& recv) { recv.stop(kStreamNotReadCode); }
void stop_half(quic::PipeReader&) {}

// Whether the receive task has ended, for the timer that stops its reads once its stream was
// given up.
struct ReadWatch {
  std::atomic<bool> ended{false};
};

// Calls `stop` once `bound` has passed, unless the receive task ended first. A task.
quic::Task<void> stop_after(std::shared_ptr<ReadWatch> watch, std::function<void()> stop,
                            std::chrono::milliseconds bound) {
  co_await quic::sleep_for(bound);
  if (!watch->ended.load(std::memory_order_relaxed)) stop();
}

// Reads what the peer still sends on a stream the local side gave up and throws it away, until
// its end, a failed read (the timer stopping the reads) or `most` bytes: a peer that sends on and
// on is stopped all the same.
template <class Recv>
quic::Task<void> discard_rest(Recv& recv, std::uint64_t most) {
  std::vector<std::uint8_t> scratch(kMaxChunkBytes);
  const std::array<std::span<std::uint8_t>, 1> outs{std::span(scratch)};
  std::uint64_t discarded = 0;
  while (discarded < most) {
    auto got = co_await read_some(recv, outs);
    if (!got) co_return;
    discarded += *got;
  }
}

// Reads the stream into blocks of the node's memory, one chunk per block filled, until it ends or
// the local side gives it up, and then what the peer still sends within the bounds of bytes and
// time (see discard_rest and stop_in_time); then finishes the log. The receive task of one stream.
template <class Recv>
quic::Task<void> pump_stream_recv(Recv recv, StreamLogHandle log, std::shared_ptr<NetShared> shared,
                                  std::shared_ptr<quic::Notify> wake,
                                  std::shared_ptr<ReadWatch> watch) {
  std::vector<ChunkBlock> blocks;
  std::vector<std::span<std::uint8_t>> outs;
  // A read holds its blocks for as long as it waits, so a stream that has gone quiet (or that the
  // local side gave up, which it reads on for a while) waits with one; one that keeps its reads
  // full is read in as many as it filled and one more, up to the most.
  std::size_t most = 1;
  bool failed = false;
  try {
    bool at_end = false;
    std::uint64_t discarded = 0;
    for (;;) {
      co_await next_blocks(log, *shared, wake, most, blocks);
      if (blocks.empty()) break;
      outs.clear();
      for (const ChunkBlock& block : blocks) outs.push_back(block.bytes());
      auto got = co_await read_some(recv, outs, &failed);
      if (!got) {
        at_end = true;
        break;
      }
      // Given up while the read waited: its bytes are the first of those read after the give-up.
      if (log->lock()->given_up()) {
        discarded = *got;
        break;
      }
      most = std::min(blocks_per_read(recv), *got / kChunkBlockBytes + 1);
      // The read filled the blocks in order, each up to its end before the next.
      std::size_t left = *got;
      for (ChunkBlock& block : blocks) {
        if (left == 0) break;
        const std::size_t size = std::min(left, kChunkBlockBytes);
        append_stream_chunk(log, ChunkBytes{std::move(block), size});
        left -= size;
      }
      blocks.clear();  // the blocks the read left empty go back to the pool
    }
    if (!at_end && discarded < shared->given_up_read_bytes) {
      co_await discard_rest(recv, shared->given_up_read_bytes - discarded);
    }
  } catch (const std::system_error&) {
    // Cancelled where it waited: the local side gave the stream up.
  }
  watch->ended.store(true, std::memory_order_relaxed);
  std::uint64_t stream_id = 0;
  {
    auto guard = log->lock();
    if (guard->given_up()) stop_half(recv);
    guard->finish(StreamClock::now(), failed);
    stream_id = guard->stream_id();
  }
  remove_if_done(*shared, stream_id);
}

// What ends the reads of a receive task once the local side gives its stream up. A QUIC stream's
// half is stopped, so the read that waits on it ends as a failed read does; a pipe's task is
// cancelled where it waits.
std::function<void()> reading_stopper(const quic::RecvStream& recv,
                                      const asio::strand<quic::Executor>&,
                                      const std::shared_ptr<asio::cancellation_signal>&) {
  return [stop = recv.stopper()] { stop(kStreamNotReadCode); };
}

std::function<void()> reading_stopper(const quic::PipeReader&,
                                      const asio::strand<quic::Executor>& strand,
                                      const std::shared_ptr<asio::cancellation_signal>& signal) {
  return [strand, signal] {
    // A signal is emitted on the strand its task runs on.
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  };
}

// Ends the reads with `stop` once `bound` has passed since it is called (at once for none).
std::function<void()> stop_in_time(std::function<void()> stop,
                                   const asio::strand<quic::Executor>& strand,
                                   std::shared_ptr<ReadWatch> watch,
                                   std::chrono::milliseconds bound) {
  if (bound.count() <= 0) return stop;
  return [stop = std::move(stop), strand, watch = std::move(watch), bound] {
    asio::co_spawn(strand, stop_after(watch, stop, bound),
                   [](std::exception_ptr failure) { quic::detail::report_task_failure(failure); });
  };
}

// The use of its connection a new stream begins; none for a connection that counts none.
StreamUse use_of_conn(NetShared& shared, std::uint64_t conn_id) {
  ConnUse use;
  {
    auto conns = shared.conns.lock();
    auto row = conns->find(conn_id);
    if (row == conns->end()) return {};
    use = row->second.use;
  }
  return use.begin();
}

// Spawns the receive task on a strand of its own, with the means to end it where it waits.
template <class Recv>
void spawn_pump(const std::shared_ptr<NetShared>& shared, Recv recv, const StreamLogHandle& log,
                UntakenPlace untaken, const std::string& source, StreamUse use) {
  auto strand = asio::make_strand(shared->runtime);
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto wake = std::make_shared<quic::Notify>();
  auto watch = std::make_shared<ReadWatch>();
  log->lock()->link(StreamLogLinks{
      .self = log,
      .wake = wake,
      .stop_reading = stop_in_time(reading_stopper(recv, strand, signal), strand, watch,
                                   shared->given_up_read_for),
      .untaken = std::move(untaken),
      .source = source,
      .use = std::move(use),
  });
  asio::co_spawn(strand,
                 pump_stream_recv(std::move(recv), log, shared, std::move(wake), std::move(watch)),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr failure) {
                   quic::detail::report_task_failure(failure);
                 }));
}

}  // namespace

std::string source_network(const quic::Connection& conn) {
  const auto paths = conn.paths();
  if (paths.empty()) return {};
  return source_prefixes(paths.front().remote).network;
}

std::uint64_t register_stream(const std::shared_ptr<NetShared>& shared, std::uint64_t conn_id,
                              const std::string& remote_id_hex, const std::string& source,
                              SendHalf send, RecvHalf recv, bool initiated_locally,
                              UntakenPlace untaken) {
  const std::uint64_t stream_id = shared->take_stream_id();
  auto log = std::make_shared<base::Poisonable<StreamLog>>(
      "stream log lock poisoned", stream_id, shared->stream_log_capacity, shared->memory);
  auto entry = std::make_shared<StreamEntry>(remote_id_hex, log, conn_id, std::move(send),
                                             initiated_locally);
  StreamUse use = use_of_conn(*shared, conn_id);
  shared->streams.lock()->emplace(stream_id, std::move(entry));
  std::visit(
      [&](auto& half) {
        spawn_pump(shared, std::move(half), log, std::move(untaken), source, std::move(use));
      },
      recv);
  return stream_id;
}

quic::Task<void> accept_peer_streams(quic::Connection conn, std::string remote_id_hex,
                                     std::shared_ptr<NetShared> shared, std::uint64_t conn_id) {
  const std::string network = source_network(conn);
  bool refusing = false;
  for (;;) {
    auto stream = co_await conn.accept_bi();
    if (!stream) co_return;  // the connection is gone
    auto place = shared->untaken->reserve(remote_id_hex, network);
    if (!place) {
      stream->recv.stop(kStreamNotReadCode);
      stream->send.reset(kStreamNotReadCode);
      if (!refusing) {
        base::diag_line("net host: refusing new streams from peer " + remote_id_hex + " on conn " +
                        std::to_string(conn_id) + ": " + untaken_words(place.error(), network) +
                        " wait for a subscriber");
      }
      refusing = true;
      continue;
    }
    refusing = false;
    register_stream(shared, conn_id, remote_id_hex, network, SendHalf(std::move(stream->send)),
                    RecvHalf(std::move(stream->recv)), false, std::move(*place));
  }
}

void sweep_streams_once(NetShared& shared, StreamClock::time_point now) {
  auto streams = shared.streams.lock();
  for (auto row = streams->begin(); row != streams->end();) {
    bool done = false;
    {
      auto log = row->second->log->lock();
      log->sweep(now);
      done = log->removable();
    }
    row = done ? streams->erase(row) : std::next(row);
  }
}

quic::Task<void> sweep_streams(std::shared_ptr<NetShared> shared) {
  // Often enough that a stream is released within a quarter of the linger after it is due.
  const auto period = std::clamp<std::chrono::milliseconds>(
      shared->memory->linger() / 4, std::chrono::milliseconds(1), std::chrono::seconds(30));
  for (;;) {
    co_await quic::sleep_for(period);
    sweep_streams_once(*shared, StreamClock::now());
  }
}

quic::Task<IoResult<std::uint64_t>> open_stream_task(quic::Connection conn,
                                                     std::string remote_id_hex,
                                                     std::shared_ptr<NetShared> shared,
                                                     std::uint64_t conn_id) {
  auto stream = co_await conn.open_bi();
  if (!stream) co_return base::io_fail(IoErrorKind::other, std::move(stream.error()));
  co_return register_stream(shared, conn_id, remote_id_hex, source_network(conn),
                            SendHalf(std::move(stream->send)), RecvHalf(std::move(stream->recv)),
                            true);
}

std::uint64_t loopback_open(const std::shared_ptr<NetShared>& shared,
                            const std::string& remote_id_hex, std::uint64_t conn_id) {
  auto [near, far] = quic::duplex_pipe(quic::kPipeBufferBytes);
  auto [near_reader, near_writer] = std::move(near).split();
  auto [far_reader, far_writer] = std::move(far).split();
  const std::string source(kLoopbackSource);
  register_stream(shared, conn_id, remote_id_hex, source, SendHalf(std::move(far_writer)),
                  RecvHalf(std::move(far_reader)), false);
  return register_stream(shared, conn_id, remote_id_hex, source, SendHalf(std::move(near_writer)),
                         RecvHalf(std::move(near_reader)), true);
}

quic::Task<IoResult<void>> stream_send_task(std::shared_ptr<NetShared> shared,
                                            std::shared_ptr<StreamEntry> entry,
                                            std::span<const std::uint8_t> bytes, bool finish) {
  auto guard = co_await entry->send.lock();
  SendHalf& half = *guard;
  if (half.broken) co_return base::io_fail(IoErrorKind::other, *half.broken);
  if (bytes.empty() && !finish) co_return IoResult<void>{};
  // Once the half is finished the peer has every byte it will get; a late send fails on its own
  // and must not reset what was delivered.
  IncompleteSend incomplete(half.finished ? nullptr : &half);
  if (!bytes.empty()) {
    auto written = co_await write_half(half, bytes);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  if (finish) {
    auto finished = co_await finish_half(half);
    if (!finished) co_return std::unexpected(std::move(finished.error()));
    half.finished = true;
  }
  incomplete.complete();
  if (finish) locally_finished(*shared, *entry);
  co_return IoResult<void>{};
}

quic::Task<IoResult<void>> stream_send_pieces(std::shared_ptr<StreamEntry> entry,
                                              std::span<const std::span<const std::uint8_t>> pieces,
                                              std::function<void(std::size_t)> sent) {
  auto guard = co_await entry->send.lock();
  SendHalf& half = *guard;
  if (half.broken) co_return base::io_fail(IoErrorKind::other, *half.broken);
  IncompleteSend incomplete(half.finished ? nullptr : &half);
  auto written = co_await write_pieces(half, pieces, sent);
  if (!written) co_return written;
  incomplete.complete();
  co_return IoResult<void>{};
}

std::optional<IoResult<void>> try_send_now(NetShared& shared, StreamEntry& entry,
                                           std::span<const std::uint8_t> bytes, bool finish) {
  auto guard = entry.send.try_lock();
  if (!guard) return std::nullopt;
  SendHalf& half = **guard;
  if (half.broken) return base::io_fail(IoErrorKind::other, *half.broken);
  if (bytes.empty() && !finish) return IoResult<void>{};
  auto* stream = std::get_if<quic::SendStream>(&half.half);
  if (stream == nullptr) return std::nullopt;
  auto sent = stream->try_write_now(bytes, finish);
  if (!sent) return std::nullopt;
  if (!*sent) {
    // As a send that fails on its way: later sends must not go out after it.
    if (!half.finished) break_send_half(half);
    return base::io_fail(IoErrorKind::other, std::move(sent->error()));
  }
  if (finish) {
    half.finished = true;
    locally_finished(shared, entry);
  }
  return IoResult<void>{};
}

IoResult<void> subscribe_stream(NetShared& shared, std::uint64_t stream_id,
                                std::shared_ptr<wire::ConnWriter> writer, std::uint64_t from_seq) {
  const bool trace = base::wedge_trace_enabled();
  StreamLogHandle log;
  {
    const auto asked = std::chrono::steady_clock::now();
    auto streams = shared.streams.lock();
    const std::uint64_t waited = micros_since(asked);
    auto row = streams->find(stream_id);
    if (row == streams->end()) {
      return base::io_fail(IoErrorKind::not_found, "no such stream " + std::to_string(stream_id));
    }
    log = row->second->log;
    if (trace) {
      base::diag_line(
          "WEDGE_TRACE subscribe_stream stream=" + std::to_string(stream_id) +
          " streams_lock_wait_us=" + std::to_string(waited) + " drain_appends=" +
          std::to_string(base::drain_appends.load(std::memory_order_relaxed)) + " stream_appends=" +
          std::to_string(stream_trace_counters.stream_appends.load(std::memory_order_relaxed)));
    }
  }
  {
    std::uint64_t waited = 0;
    const auto attaching = std::chrono::steady_clock::now();
    // The spill is read with the log's lock let go: a listing does not wait on the disk.
    const bool done = subscribe_log(log, std::move(writer), from_seq, StreamClock::now(), &waited);
    if (trace) {
      const auto& counters = stream_trace_counters;
      base::diag_line(
          "WEDGE_TRACE subscribe_stream stream=" + std::to_string(stream_id) +
          " streamlog_log_lock_wait_us=" + std::to_string(waited) + " attach_us=" +
          std::to_string(micros_since(attaching)) + " stream_append_wait_total_us=" +
          std::to_string(counters.stream_append_wait_total_us.load(std::memory_order_relaxed)) +
          " stream_append_wait_max_us=" +
          std::to_string(counters.stream_append_wait_max_us.load(std::memory_order_relaxed)));
    }
    // A finished stream with nothing to replay is done once its end was sent.
    if (done) remove_if_done(shared, stream_id);
  }
  return {};
}

void unsubscribe_stream(NetShared& shared, std::uint64_t stream_id,
                        const wire::ConnWriter* writer) {
  StreamLogHandle log;
  {
    auto streams = shared.streams.lock();
    auto row = streams->find(stream_id);
    if (row == streams->end()) return;
    log = row->second->log;
  }
  bool done = false;
  {
    auto guard = log->lock();
    guard->detach(writer, StreamClock::now());
    done = guard->removable();
  }
  if (done) remove_if_done(shared, stream_id);
}

std::vector<wire::NetStreamInfo> list_streams(NetShared& shared) {
  std::vector<wire::NetStreamInfo> out;
  auto streams = shared.streams.lock();
  out.reserve(streams->size());
  for (const auto& [stream_id, entry] : *streams) {
    auto log = entry->log->lock();
    out.push_back(wire::NetStreamInfo{stream_id, entry->conn_id, entry->remote_id_hex,
                                      log->next_seq(), log->finished(), entry->initiated_locally});
  }
  return out;
}

}  // namespace yav::nethost
