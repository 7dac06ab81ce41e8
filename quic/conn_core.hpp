#pragma once

// The QUIC state of one connection over ngtcp2: handshake, streams, flow control, close. It does
// no I/O and reads no clock: the caller passes `now`, feeds received datagrams and takes the
// datagrams to send. Not thread-safe; one owner drives it (the endpoint's strand, or a test).

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quic/byte_queue.hpp"
#include "quic/close_info.hpp"
#include "quic/endpoint_addr.hpp"
#include "quic/tls.hpp"
#include "quic/transport_config.hpp"

namespace yav::quic {

namespace detail {

using Tstamp = ngtcp2_tstamp;

// A connection id the endpoint must route to this connection, or stop routing.
struct CidEvent {
  bool added;
  std::string cid;
};

// Datagram sizes. A network path starts at QUIC's 1200 bytes and probes its way up to
// kMaxNetworkPayload; a path that never leaves this host (its MTU is known) sends datagrams as
// large as that MTU allows from the start. Any datagram up to kMaxDatagramPayload is accepted.
inline constexpr std::size_t kMaxNetworkPayload = 1452;
inline constexpr std::size_t kMaxDatagramPayload = 65527;

// What a read of a receive side that this side stopped gives.
inline constexpr std::string_view kReadingStopped = "stream reading stopped";

struct Path {
  SocketAddr local;
  SocketAddr remote;
  // Known only for a path that never leaves this host, 0 otherwise: the largest datagram payload
  // it carries, and the most bytes to keep in flight, so the peer's socket buffer (the only
  // queue on such a path) never overflows.
  std::size_t known_payload = 0;
  std::size_t max_in_flight = 0;
};

class ConnCore {
 public:
  enum class State { handshaking, open, closing, draining, closed };

  // Stream bytes live in blocks of `pool` (its own allocations without one).
  [[nodiscard]] static std::expected<std::unique_ptr<ConnCore>, std::string> client(
      std::shared_ptr<const TlsIdentity> identity, const TransportConfig& config, const Path& path,
      std::shared_ptr<BlockPool> pool, const NodeId& expected_peer, const std::string& alpn,
      Tstamp now);
  // For the first Initial of a client; `hd` comes from ngtcp2_accept of that packet. A client
  // that came back after a Retry with a valid token (read from `hd`) first sent to
  // `retried_from`.
  [[nodiscard]] static std::expected<std::unique_ptr<ConnCore>, std::string> server(
      std::shared_ptr<const TlsIdentity> identity, const TransportConfig& config, const Path& path,
      std::shared_ptr<BlockPool> pool, const std::vector<std::string>& alpns,
      const ngtcp2_pkt_hd& hd, const std::optional<ngtcp2_cid>& retried_from, Tstamp now);
  ~ConnCore();
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;

  // --- driving ---
  void read_packet(std::span<const std::uint8_t> datagram, Tstamp now);
  struct Written {
    std::size_t bytes = 0;  // written into `out`
    bool more = false;      // stopped by `max_packets` or the room in `out`, not by QUIC
  };
  // Writes datagrams back to back into `out` (each at most max_packet(); `out` holds at least
  // one) and appends their sizes; stops at `max_packets`.
  Written write_packets(std::span<std::uint8_t> out, std::size_t max_packets,
                        std::vector<std::size_t>& sizes, Tstamp now);
  // The room one datagram may need.
  std::size_t max_packet() const;
  // Datagrams the congestion controller lets out in one burst, at least 1.
  std::size_t send_quantum_packets() const;
  // When `on_expiry` must run; UINT64_MAX for never.
  Tstamp expiry() const;
  void on_expiry(Tstamp now);
  // How long to linger in the closing or draining state.
  Tstamp linger() const;

  // --- state ---
  State state() const { return state_; }
  bool is_closed() const { return state_ >= State::closing; }
  bool is_server() const { return server_; }
  const std::optional<CloseInfo>& close_info() const { return close_info_; }
  const std::string& alpn() const { return alpn_; }
  const std::optional<NodeId>& peer_id() const { return link_.check.peer_key; }
  // Whether the peer has sent anything on a stream (bytes or a stream's end): the first sign
  // that it uses the connection for more than its handshake.
  bool peer_sent_stream_data() const { return peer_sent_stream_data_; }
  const Path& path() const { return path_; }
  std::vector<CidEvent> take_cid_events() { return std::exchange(cid_events_, {}); }
  // The connection ids this side issued so far (for routing the first packets).
  std::vector<std::string> own_cids() const;

  // --- closing ---
  // Sends CONNECTION_CLOSE with an application code and reason; no further stream traffic.
  void close(std::uint64_t code, std::string_view reason, Tstamp now);
  // The close datagram to send again when the peer keeps talking while we are closing.
  std::span<const std::uint8_t> close_packet() const { return close_packet_; }

  // --- streams ---
  // A new bidirectional stream, or none while the peer's stream limit is reached.
  std::optional<std::int64_t> open_bidi();
  bool can_open_bidi() const;
  std::optional<std::int64_t> take_incoming_stream();
  // Whether `read` has something to give: bytes, the end, or an error (a stopped side's too).
  bool readable(std::int64_t id) const;
  bool has_incoming_stream() const { return !incoming_.empty(); }

  std::size_t send_buffered(std::int64_t id) const;
  // Queues a copy of `bytes` (kept until acknowledged). Returns false when the stream cannot
  // send anymore.
  bool queue_send(std::int64_t id, std::span<const std::uint8_t> bytes);
  bool queue_finish(std::int64_t id);
  // Whether the stream's send side can take more: open and not stopped by the peer.
  std::optional<std::string> send_error(std::int64_t id) const;

  struct ReadOutcome {
    std::size_t size = 0;  // bytes copied; 0 with `fin`: the end
    bool fin = false;
    std::optional<std::string> error;  // reset by the peer, or the connection ended
  };
  // Copies bytes in order into `outs`, filling each before the next; none when nothing is there
  // yet. Given `handed`, a read hands the bytes over in their blocks instead (all that wait when
  // `outs` has room for them, else the whole blocks that fit), for the caller to copy into `outs`
  // itself (the outcome counts them all the same); it copies only when not one block fits.
  std::optional<ReadOutcome> read(std::int64_t id, std::span<const std::span<std::uint8_t>> outs,
                                  TakenBytes* handed = nullptr);
  std::optional<ReadOutcome> read(std::int64_t id, std::span<std::uint8_t> out) {
    return read(id, std::span(&out, 1));
  }
  // The same, appending at most `max` bytes to `out`.
  std::optional<ReadOutcome> read(std::int64_t id, std::size_t max, std::vector<std::uint8_t>& out);
  // Stops the receive side (the application will not read on) and frees its credit; reads then
  // fail with kReadingStopped.
  void stop_reading(std::int64_t id, std::uint64_t code);
  // Resets the send side.
  void reset_sending(std::int64_t id, std::uint64_t code);
  // The application is done with the stream: forget it once QUIC is done with it too.
  void release_stream(std::int64_t id);

  // Trampoline targets (called from ngtcp2 callbacks only).
  int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                          std::size_t len);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_handshake_completed();
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int on_remove_cid(const ngtcp2_cid* cid);
  int on_extend_local_streams() {
    streams_available_ = true;
    return 0;
  }

 private:
  struct Stream {
    explicit Stream(const std::shared_ptr<BlockPool>& pool) : send(pool), recv(pool) {}
    // send side: the bytes queued and not yet acknowledged, from stream offset 0 on
    ByteQueue send;
    std::uint64_t sent = 0;  // end offset handed to ngtcp2
    bool fin_queued = false;
    bool fin_sent = false;
    std::optional<std::string> send_stopped;
    bool has_unsent() const { return sent < send.end_offset() || (fin_queued && !fin_sent); }
    bool listed_unsent = false;  // its id is in unsent_
    // receive side: the bytes received in order and not yet read
    ByteQueue recv;
    bool fin_received = false;
    bool read_stopped = false;
    std::optional<std::string> recv_error;
    // a stream the peer opened: its credit went back once the peer's side was over
    bool credit_returned = false;
    // lifetime
    bool quic_closed = false;
    bool released = false;
  };

  ConnCore(std::shared_ptr<const TlsIdentity> identity, const TransportConfig& config,
           const Path& path, std::shared_ptr<BlockPool> pool, bool server);
  // The server's side of the first packet it answers.
  struct FirstPacket {
    const ngtcp2_pkt_hd* hd = nullptr;
    const ngtcp2_cid* retried_from = nullptr;  // after a Retry: the id the client first sent to
  };
  [[nodiscard]] std::expected<void, std::string> init(const ngtcp2_cid& dcid,
                                                      const ngtcp2_cid& scid, FirstPacket first,
                                                      std::uint32_t version,
                                                      const std::vector<std::string>& alpns,
                                                      Tstamp now);
  void fail(int liberr, Tstamp now);
  void enter_draining();
  void finish_close(CloseInfo info);
  // The packet that tells the peer about `err`, kept for the endpoint to send (empty on failure).
  void write_close_packet(const ngtcp2_connection_close_error& err, Tstamp now);
  void after_call();
  // Bytes read out of (or dropped from) the streams' buffers: their connection credit goes back.
  void consume(std::size_t n);
  Stream* find(std::int64_t id);
  const Stream* find(std::int64_t id) const;
  void list_unsent(std::int64_t id, Stream& s);
  void maybe_forget(std::int64_t id);
  // A stream the peer opened counts against its stream limit only while the peer may still send
  // on it: once its side is over (its end or reset came, or this side stopped reading), the peer
  // may open one more, whether or not this side has finished its own.
  void return_credit(std::int64_t id, Stream& s);
  template <class Take>
  std::optional<ReadOutcome> read_with(std::int64_t id, bool has_room, Take take);
  void fill_path(ngtcp2_path& out, sockaddr_storage& local, sockaddr_storage& remote) const;
  std::size_t unsent_vecs(const Stream& s, std::span<ngtcp2_vec> vecs) const;
  bool in_flight_bound_reached() const;

  std::shared_ptr<const TlsIdentity> identity_;
  TransportConfig config_;
  Path path_;
  std::shared_ptr<BlockPool> pool_;
  bool server_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  TlsLink link_;
  State state_ = State::handshaking;
  std::optional<CloseInfo> close_info_;
  std::string alpn_;
  std::vector<std::uint8_t> close_packet_;
  std::vector<CidEvent> cid_events_;
  std::map<std::int64_t, Stream> streams_;
  // The streams that were given bytes or a finish and may not have sent them all, so that a write
  // looks only at these and not at every stream the connection still holds. An id stays until a
  // write finds its stream gone, stopped or sent in full.
  std::vector<std::int64_t> unsent_;
  std::vector<std::int64_t> ready_;  // scratch of write_packets
  std::deque<std::int64_t> incoming_;
  std::uint64_t remote_streams_closed_ = 0;  // to give back to the peer after the call
  std::uint64_t consumed_ = 0;               // connection credit to give back after the call
  std::uint64_t unread_ = 0;                 // bytes in the streams' buffers, not yet read
  std::uint64_t lent_ = 0;                   // credit given beyond the window (see after_call)
  bool streams_available_ = true;
  bool peer_sent_stream_data_ = false;
  bool in_callback_ = false;
};

}  // namespace detail
}  // namespace yav::quic
