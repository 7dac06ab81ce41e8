#include "nethost/stream_table.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include "base/trace.hpp"

namespace yav::daemon {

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

quic::Task<IoResult<void>> finish_half(SendHalf& half) {
  if (auto* stream = std::get_if<quic::SendStream>(&half.half)) {
    auto finished = co_await stream->finish();
    if (!finished) co_return base::io_fail(IoErrorKind::other, std::move(finished.error()));
    co_return IoResult<void>{};
  }
  co_return std::get<quic::PipeWriter>(half.half).shutdown();
}

void finish_log(const StreamLogHandle& log) { log->lock()->finish(); }

}  // namespace

std::uint64_t register_stream(const std::shared_ptr<NetShared>& shared, std::uint64_t conn_id,
                              const std::string& remote_id_hex, SendHalf send, RecvHalf recv,
                              bool initiated_locally) {
  const std::uint64_t stream_id = shared->take_stream_id();
  auto log = std::make_shared<base::Poisonable<StreamLog>>("stream log lock poisoned", stream_id,
                                                           shared->stream_log_capacity);
  auto entry = std::make_shared<StreamEntry>(remote_id_hex, log, conn_id, std::move(send),
                                             initiated_locally);
  shared->streams.lock()->emplace(stream_id, std::move(entry));
  std::visit(
      [&](auto& half) {
        quic::spawn_task(shared->runtime, pump_stream_recv(std::move(half), log));
      },
      recv);
  return stream_id;
}

quic::Task<void> accept_peer_streams(quic::Connection conn, std::string remote_id_hex,
                                     std::shared_ptr<NetShared> shared, std::uint64_t conn_id) {
  for (;;) {
    auto stream = co_await conn.accept_bi();
    if (!stream) co_return;  // the connection is gone
    register_stream(shared, conn_id, remote_id_hex, SendHalf(std::move(stream->send)),
                    RecvHalf(std::move(stream->recv)), false);
  }
}

void append_stream_chunk(const StreamLogHandle& log, std::vector<std::uint8_t> bytes) {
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

quic::Task<void> pump_stream_recv(quic::RecvStream recv, StreamLogHandle log) {
  for (;;) {
    auto chunk = co_await recv.read_chunk(kMaxChunkBytes);
    // A read error ends the log exactly like a clean end.
    if (!chunk || !*chunk) break;
    append_stream_chunk(log, std::move(**chunk));
  }
  finish_log(log);
}

quic::Task<void> pump_stream_recv(quic::PipeReader recv, StreamLogHandle log) {
  std::vector<std::uint8_t> buffer(kMaxChunkBytes);
  for (;;) {
    auto got = co_await recv.read(buffer);
    if (!got || *got == 0) break;
    // Copied to its exact size: a kept chunk never holds more memory than its bytes.
    append_stream_chunk(log, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + *got));
  }
  finish_log(log);
}

quic::Task<IoResult<std::uint64_t>> open_stream_task(quic::Connection conn,
                                                     std::string remote_id_hex,
                                                     std::shared_ptr<NetShared> shared,
                                                     std::uint64_t conn_id) {
  auto stream = co_await conn.open_bi();
  if (!stream) co_return base::io_fail(IoErrorKind::other, std::move(stream.error()));
  co_return register_stream(shared, conn_id, remote_id_hex, SendHalf(std::move(stream->send)),
                            RecvHalf(std::move(stream->recv)), true);
}

std::uint64_t loopback_open(const std::shared_ptr<NetShared>& shared,
                            const std::string& remote_id_hex, std::uint64_t conn_id) {
  auto [near, far] = quic::duplex_pipe(quic::kPipeBufferBytes);
  auto [near_reader, near_writer] = std::move(near).split();
  auto [far_reader, far_writer] = std::move(far).split();
  register_stream(shared, conn_id, remote_id_hex, SendHalf(std::move(far_writer)),
                  RecvHalf(std::move(far_reader)), false);
  return register_stream(shared, conn_id, remote_id_hex, SendHalf(std::move(near_writer)),
                         RecvHalf(std::move(near_reader)), true);
}

quic::Task<IoResult<void>> stream_send_task(std::shared_ptr<StreamEntry> entry,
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
  co_return IoResult<void>{};
}

IoResult<void> subscribe_stream(NetShared& shared, std::uint64_t stream_id,
                                std::shared_ptr<ConnWriter> writer, std::uint64_t from_seq) {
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
  const auto asked = std::chrono::steady_clock::now();
  auto guard = log->lock();
  const std::uint64_t waited = micros_since(asked);
  const auto attaching = std::chrono::steady_clock::now();
  guard->attach(std::move(writer), from_seq);
  if (trace) {
    const auto& counters = stream_trace_counters;
    base::diag_line(
        "WEDGE_TRACE subscribe_stream stream=" + std::to_string(stream_id) +
        " streamlog_log_lock_wait_us=" + std::to_string(waited) +
        " attach_us=" + std::to_string(micros_since(attaching)) + " stream_append_wait_total_us=" +
        std::to_string(counters.stream_append_wait_total_us.load(std::memory_order_relaxed)) +
        " stream_append_wait_max_us=" +
        std::to_string(counters.stream_append_wait_max_us.load(std::memory_order_relaxed)));
  }
  return {};
}

void unsubscribe_stream(NetShared& shared, std::uint64_t stream_id, const ConnWriter* writer) {
  StreamLogHandle log;
  {
    auto streams = shared.streams.lock();
    auto row = streams->find(stream_id);
    if (row == streams->end()) return;
    log = row->second->log;
  }
  log->lock()->detach(writer);
}

std::vector<NetStreamInfo> list_streams(NetShared& shared) {
  std::vector<NetStreamInfo> out;
  auto streams = shared.streams.lock();
  out.reserve(streams->size());
  for (const auto& [stream_id, entry] : *streams) {
    auto log = entry->log->lock();
    out.push_back(NetStreamInfo{stream_id, entry->conn_id, entry->remote_id_hex, log->next_seq(),
                                log->finished(), entry->initiated_locally});
  }
  return out;
}

}  // namespace yav::daemon
