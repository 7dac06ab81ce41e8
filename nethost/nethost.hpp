#pragma once

// What the broker needs of the node's network host: the operations its network commands call and
// the unsubscribes at the end of a brain connection. The net host implements them on its own
// runtime; the broker only ever calls them from its connection threads (plain threads, never
// runtime workers), and every operation that waits on the network blocks the calling thread.
// Each operation locks the net host's tables by itself; a poisoned table lock is an invariant
// violation for the calling thread.

#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "base/json.hpp"
#include "pairing/join_error.hpp"
#include "quic/endpoint_addr.hpp"
#include "wire/conn_writer.hpp"
#include "wire/msg.hpp"

namespace yav::nethost {

using pairing::PairJoinError;
using pairing::PairJoinOutcome;

// An endpoint address as the net host dials it. Brains see addresses only as opaque JSON values,
// which the broker converts with the address type's own JSON form.
using EndpointAddr = quic::EndpointAddr;

// A registered connection: its id in the connection table and the peer's node id (64 lowercase
// hex digits).
struct DialedConn {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;

  bool operator==(const DialedConn&) const = default;
};

// The stream sends of one broker connection, carried out one after another in the order they
// were begun, each exactly as NetHost::send_on_stream carries one out (under its own bound, with
// its own result). Beginning one does not wait for it, so the connection can read its next
// command meanwhile; it takes each result once, in the same order. Used by one thread.
class StreamSender {
 public:
  virtual ~StreamSender() = default;
  // Begins the send of `bytes` once every send this sender began before has ended. `bytes` must
  // stay valid until the result is taken.
  [[nodiscard]] virtual std::future<base::IoResult<void>> begin(std::uint64_t stream_id,
                                                                std::span<const std::uint8_t> bytes,
                                                                bool finish) = 0;
};

class NetHost {
 public:
  virtual ~NetHost() = default;

  // Rows of the connection table, the loopback connection included once it exists.
  [[nodiscard]] virtual std::uint64_t conn_count() = 0;
  // This node's id, 64 lowercase hex digits.
  [[nodiscard]] virtual std::string node_id_hex() = 0;
  // This node's endpoint address as JSON; null when it cannot be converted.
  [[nodiscard]] virtual base::Json own_addr() = 0;

  // Connects to `addr` under the QUIC-operation bound and registers the connection (a new conn_id
  // from 1 up, a "connected" presence event). Errors: the connect error's text, the seed proof's
  // refusal, or the bound's text.
  [[nodiscard]] virtual base::IoResult<DialedConn> dial(const EndpointAddr& addr) = 0;
  // The op_id -> conn_id map of journaled dials, in memory only; a second record replaces.
  virtual void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) = 0;
  [[nodiscard]] virtual std::optional<std::uint64_t> lookup_dial_op(std::uint64_t op_id) = 0;
  // The remote id of a connection row; none once the row is gone.
  [[nodiscard]] virtual std::optional<std::string> conn_remote_id_hex(std::uint64_t conn_id) = 0;
  // The remote endpoint address of a connection as JSON; null when the row is absent, is the
  // loopback connection, has no address or cannot be converted.
  [[nodiscard]] virtual base::Json conn_remote_addr(std::uint64_t conn_id) = 0;
  // The node's connection to itself: registered by the first call, the same one afterwards.
  [[nodiscard]] virtual DialedConn dial_loopback() = 0;

  // Opens a stream on a connection and registers it (stream ids from 1 up). Not found "no such
  // conn {}" for an unknown conn_id; otherwise the QUIC error's or the bound's text.
  [[nodiscard]] virtual base::IoResult<std::uint64_t> open_stream(std::uint64_t conn_id) = 0;
  // The op_id -> stream_id map of journaled opens, in memory only; a second record replaces.
  virtual void record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) = 0;
  [[nodiscard]] virtual std::optional<std::uint64_t> lookup_stream_open_op(std::uint64_t op_id) = 0;
  // Writes all of `bytes` on the stream and, with `finish`, ends its send half, under the bound.
  // Not found "no such stream {}" for an unknown stream_id.
  [[nodiscard]] virtual base::IoResult<void> send_on_stream(std::uint64_t stream_id,
                                                            std::span<const std::uint8_t> bytes,
                                                            bool finish) = 0;
  // A sender for one connection's sends. This one runs each send at once, on the calling thread,
  // and hands over a result that is ready; a net host with a runtime of its own runs them there.
  // A sender goes before its net host does.
  [[nodiscard]] virtual std::unique_ptr<StreamSender> stream_sender();
  // One record per stream row, in no particular order.
  [[nodiscard]] virtual std::vector<wire::NetStreamInfo> list_streams() = 0;

  // Makes `writer` the stream's only subscriber, replays its kept chunks from `from_seq` (and its
  // end, once it has one) and forwards later chunks. Not found "no such stream {}".
  [[nodiscard]] virtual base::IoResult<void> subscribe_stream(
      std::uint64_t stream_id, const std::shared_ptr<wire::ConnWriter>& writer,
      std::uint64_t from_seq) = 0;
  // Clears the stream's subscriber if it is this very writer; otherwise does nothing.
  virtual void unsubscribe_stream(std::uint64_t stream_id,
                                  const std::shared_ptr<wire::ConnWriter>& writer) = 0;
  // Makes `writer` the presence log's only subscriber, replaying kept events from `from_seq`.
  virtual void subscribe_presence(const std::shared_ptr<wire::ConnWriter>& writer,
                                  std::uint64_t from_seq) = 0;
  // Clears the presence subscriber if it is this very writer.
  virtual void unsubscribe_presence(const std::shared_ptr<wire::ConnWriter>& writer) = 0;

  // Runs the joiner's pairing ceremony for `subnet` with `code`, reaching the responder at
  // `responder` or, without one, through the rendezvous. Blocks for the whole join, unbounded.
  [[nodiscard]] virtual PairJoinOutcome spawn_pair_join(std::string_view subnet,
                                                        std::string_view code,
                                                        std::optional<EndpointAddr> responder) = 0;
};

inline std::unique_ptr<StreamSender> NetHost::stream_sender() {
  class AtOnce final : public StreamSender {
   public:
    explicit AtOnce(NetHost& net) : net_(net) {}
    std::future<base::IoResult<void>> begin(std::uint64_t stream_id,
                                            std::span<const std::uint8_t> bytes,
                                            bool finish) override {
      std::promise<base::IoResult<void>> result;
      result.set_value(net_.send_on_stream(stream_id, bytes, finish));
      return result.get_future();
    }

   private:
    NetHost& net_;
  };
  return std::make_unique<AtOnce>(*this);
}

}  // namespace yav::nethost
