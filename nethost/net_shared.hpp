#pragma once

// The tables a net host shares with every task on its runtime: the connection table, the stream
// table and the presence log, each behind a lock of its own, and the two id counters. Lock order:
// `streams` before a stream's log; a log or `presence` before the subscriber's ConnWriter; `conns`
// and `presence` are never held together. No table lock is held across an await.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "base/poisonable.hpp"
#include "nethost/conn_admission.hpp"
#include "nethost/presence_log.hpp"
#include "nethost/stream_log.hpp"
#include "nethost/stream_memory.hpp"
#include "quic/async_mutex.hpp"
#include "quic/endpoint.hpp"
#include "quic/pipe.hpp"
#include "quic/runtime.hpp"
#include "quic/transport_config.hpp"

namespace yav::nethost {

// Streams of one peer, over all its connections, that may wait for a subscriber.
inline constexpr std::uint64_t kMaxUntakenStreams = 1024;
// Streams of all peers together that may wait for a subscriber: without a membership source any
// stranger can come with a fresh key, and each would bring a fresh allowance. One source network
// holds at most half of them (see UntakenStreams).
inline constexpr std::uint64_t kMaxNodeUntakenStreams = 4 * kMaxUntakenStreams;
// How long after the local side is done with a stream, and how many more of its bytes, it is
// still read and thrown away before the peer is told to stop: what the peer had in flight when
// the answer left lands rather than failing its send, but a peer that sends on and on, fast or a
// byte at a time, costs the node no more than one flow-control window and a few seconds.
inline constexpr std::chrono::milliseconds kGivenUpReadFor{3 * 1000};
inline constexpr std::uint64_t kGivenUpReadBytes = quic::TransportConfig{}.stream_window;

// One row of the connection table.
struct ConnEntry {
  std::optional<quic::Connection> conn;  // absent only in the loopback row
  std::string remote_id_hex;             // the peer's node id; the node's own in the loopback row
  std::set<std::string> proven_subnets;  // subnets the peer proved; empty without membership
  ConnUse use;  // where an accepted connection's streams tell the admission their use
};

// The send half of a stream and what its sends have done to it, behind the stream's send lock.
struct SendHalf {
  explicit SendHalf(quic::SendStream stream) : half(std::move(stream)) {}
  explicit SendHalf(quic::PipeWriter pipe) : half(std::move(pipe)) {}

  std::variant<quic::SendStream, quic::PipeWriter> half;
  bool finished = false;  // a finish went through
  // Set when a send stopped part-way (failed or outlived its bound): the peer may hold part of
  // its bytes, so the half was reset and every later send fails with this text.
  std::optional<std::string> broken;
};

// One row of the stream table; shared by the table and whoever sends on the stream.
struct StreamEntry {
  StreamEntry(std::string remote_id_hex, std::shared_ptr<base::Poisonable<StreamLog>> log,
              std::uint64_t conn_id, SendHalf send, bool initiated_locally)
      : remote_id_hex(std::move(remote_id_hex)),
        log(std::move(log)),
        conn_id(conn_id),
        send(std::move(send)),
        initiated_locally(initiated_locally) {}

  const std::string remote_id_hex;
  const std::shared_ptr<base::Poisonable<StreamLog>> log;
  const std::uint64_t conn_id;
  // Held across the whole write and finish of one send, so sends never interleave; queued sends
  // are served in arrival order.
  quic::AsyncMutex<SendHalf> send;
  const bool initiated_locally;
};

// How a net host keeps what its streams bring in.
struct StreamLimits {
  // The chunks each stream's window holds.
  std::uint64_t log_capacity = kStreamLogCapacity;
  // Node-wide bytes of chunks kept in memory.
  std::uint64_t chunk_budget_bytes = kChunkBudgetBytes;
  // Node-wide bytes of delivered chunks kept in the spill file; 0: no spill, delivered chunks
  // stay in memory.
  std::uint64_t spill_budget_bytes = kSpillBudgetBytes;
  // The folder of the spill file; empty: the folder YAV_SPILL_DIR names, else the state root's
  // "spill" folder (made 0700), else, with no state root, the system's temporary folder.
  std::filesystem::path spill_dir;
  // How the spill is made and when memory hands it chunks; the defaults are the net host's.
  SpillOptions spill_options;
  // How long a finished stream sent in full keeps its chunks without a subscriber.
  std::chrono::milliseconds finished_linger = kFinishedStreamLinger;
  // Streams of one peer that no subscriber has taken, counted over all its connections from the
  // moment each is accepted; past it the peer's new streams are refused.
  std::uint64_t max_untaken_streams = kMaxUntakenStreams;
  // The same of all peers together; past it every peer's new streams are refused, and past half
  // of it those of the peers of one source network.
  std::uint64_t max_node_untaken_streams = kMaxNodeUntakenStreams;
  // A stream the local side is done with is read on for this long from that moment, or until
  // the peer has sent this many more bytes, whichever comes first; then the peer is stopped.
  std::chrono::milliseconds given_up_read_for = kGivenUpReadFor;
  std::uint64_t given_up_read_bytes = kGivenUpReadBytes;
};

struct NetShared {
  NetShared(quic::Executor runtime, const StreamLimits& limits);

  // The runtime every task of this net host is spawned on.
  const quic::Executor runtime;
  base::Poisonable<PresenceLog> presence;
  std::atomic<std::uint64_t> next_conn_id{1};
  base::Poisonable<std::map<std::uint64_t, ConnEntry>> conns;
  std::atomic<std::uint64_t> next_stream_id{1};
  base::Poisonable<std::map<std::uint64_t, std::shared_ptr<StreamEntry>>> streams;
  const std::uint64_t stream_log_capacity;
  const std::chrono::milliseconds given_up_read_for;
  const std::uint64_t given_up_read_bytes;
  // Where every stream's chunks are kept, within the node's budget.
  const std::shared_ptr<StreamMemory> memory;

  // The places of the peers' streams that no subscriber has taken.
  const std::shared_ptr<UntakenStreams> untaken;

  std::uint64_t take_conn_id() { return next_conn_id.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t take_stream_id() { return next_stream_id.fetch_add(1, std::memory_order_relaxed); }
};

}  // namespace yav::nethost
