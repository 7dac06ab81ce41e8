#pragma once

// The endpoint's inside, shared by the files that implement it: the sockets, the operations that
// callers hand to the serial executor, and the connection and endpoint state that only that
// executor touches. Nothing outside quic/ includes it.

#include <array>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "quic/conn_core.hpp"
#include "quic/endpoint.hpp"
#include "quic/icmp_errors.hpp"
#include "quic/lookup.hpp"
#include "quic/notify.hpp"
#include "quic/serial.hpp"
#include "quic/tls.hpp"
#include "quic/udp_batch.hpp"
#include "quic/wakeup.hpp"

namespace yav::quic::detail {

// One batch of outgoing datagrams, at most one burst of the congestion controller: written by
// QUIC, then handed to the kernel in one call.
inline constexpr std::size_t kSendBatchDatagrams = 128;
inline constexpr std::size_t kSendBatchBytes = 1 << 20;

inline Tstamp now_ns() {
  return static_cast<Tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

// The addresses of this host's interfaces that are up, ports 0; IPv6 link-local ones are left
// out (they need a scope that a published address does not carry).
[[nodiscard]] std::vector<SocketAddr> interface_addresses();

// A one-shot operation handed to the serial executor, which fills it, then fires its wakeup.
struct Op {
  std::shared_ptr<Wakeup> wake = Wakeup::make();
  std::string error;
};

// One bound UDP socket. The serial executor sends on it; its reader, on a strand of its own,
// takes datagrams from the kernel into one of two batches while the serial executor handles the
// other, so the copy out of the kernel is not part of the connections' serial work.
struct Socket {
  Socket(Executor ex, int fd, int reading_fd, SocketAddr local_addr)
      : sock(ex), reader(asio::make_strand(ex)), reading(reader), local(local_addr) {
    const auto family = local.v6 ? asio::ip::udp::v6() : asio::ip::udp::v4();
    sock.assign(family, fd);
    reading.assign(family, reading_fd);
  }
  // The serial executor's: sends, and waits for room to send.
  asio::ip::udp::socket sock;
  asio::strand<Executor> reader;
  // A second descriptor of the same socket, the reader's alone, so that the two never share one
  // I/O object across threads; the reader closes it between its reads.
  asio::ip::udp::socket reading;
  SocketAddr local;
  std::size_t receive_buffer = 0;  // what the kernel grants, in its own accounting
  UdpSender sender;
  std::array<UdpReceiver, 2> batches;
  // The connections a batch touched, for the serial executor to drive once it is handled.
  std::array<std::vector<std::shared_ptr<ConnImpl>>, 2> touched;
  // Set by the reader when it hands a batch over, cleared by the serial executor once it is done
  // with it; `handled` wakes a reader that waits for one.
  std::array<std::atomic<bool>, 2> in_hand{};
  Notify handled;
  // The kernel's buffer was full: nothing is written until the socket is writable again.
  bool blocked = false;
};

// A path from `socket` to `remote`, with what is known of it when it never leaves this host.
[[nodiscard]] Path path_to(const Socket& socket, const SocketAddr& remote);

struct IncomingImpl {
  std::vector<std::uint8_t> packet;
  SocketAddr remote;
  Socket* socket = nullptr;
  std::string dcid;
  // The id the client first sent to, read from the token it came back with after a Retry: set
  // only for an attempt whose source address is proven.
  std::optional<ngtcp2_cid> original_dcid;
  bool taken = false;
};

// How long the token of a Retry proves its client's address: its round trip and a few of its
// retransmissions, and no more, so that one seen on the way cannot be used later.
inline constexpr std::chrono::seconds kRetryTokenLifetime{5};

// Shared facts of a connection, readable from any thread.
struct ConnFacts {
  std::mutex mutex;
  NodeId remote_id{};
  std::string alpn;
  SocketAddr remote;
  std::optional<CloseInfo> closed;
  // Set once, when the peer first sends on a stream; read without the lock.
  std::atomic<bool> peer_sent_data{false};
};

// A read either into the caller's buffers (`into`, filled in order; the first not empty) or into
// `data`, at most `max`. The caller's buffers are only touched after a successful claim, while the
// caller still waits; or the bytes are left in `handed`, for the caller to copy into them once
// woken, so that the copy is not part of the endpoint's serial work.
struct ReadOp : Op {
  std::span<const std::span<std::uint8_t>> into;
  TakenBytes handed;
  std::size_t max = 0;
  std::vector<std::uint8_t> data;
  ConnCore::ReadOutcome outcome;
};
// Copies as much of the caller's `pieces`, in order, as the send buffer takes (after a successful
// claim) and says how much in `taken`; or, with `finish`, ends the stream.
struct WriteOp : Op {
  std::span<const std::span<const std::uint8_t>> pieces;  // copied in order
  std::size_t taken = 0;
  bool finish = false;
};
struct StreamOp : Op {
  std::int64_t id = -1;
};
struct CloseOp : Op {};
// The attempts of one dial, touched only on the serial executor. The first whose handshake ends
// here wins; any other that gets there is closed at once, before its last handshake flight
// leaves, so the peer never completes it and never takes it for a second connection.
struct DialRace {
  bool decided = false;
};
// The close code and reason of an attempt that lost its dial's race.
inline constexpr std::uint64_t kDialRaceLostCode = 0;
inline constexpr std::string_view kDialRaceLostReason = "dial race lost";

struct HandshakeOp : Op {
  std::shared_ptr<ConnImpl> conn;
  std::shared_ptr<DialRace> race;  // none for an accept or a dial of one address
  // A dial the peer's endpoint refused outright: the reason it gave.
  std::optional<std::string> refused;
};
struct AcceptOp : Op {
  std::shared_ptr<IncomingImpl> incoming;
};

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(std::shared_ptr<EndpointImpl> ep, std::unique_ptr<ConnCore> core, Socket* socket);
  ~ConnImpl();

  // Everything below runs on the endpoint's serial executor.
  void drive();
  void on_datagram(std::span<const std::uint8_t> data);
  void start_handshake_wait(std::shared_ptr<HandshakeOp> op);
  void start_open(std::shared_ptr<StreamOp> op);
  // A new stream's id, when one can be opened without waiting and no open waits before it.
  std::optional<std::int64_t> open_now();
  void start_accept(std::shared_ptr<StreamOp> op);
  void start_read(std::int64_t id, std::shared_ptr<ReadOp> op);
  void start_write(std::int64_t id, std::shared_ptr<WriteOp> op);
  // Queues all of `bytes` (then the end, with `finish`) and drives the connection, when no write
  // waits before it on the stream and the send buffer has room for all of it; none otherwise,
  // having queued nothing. An error when the stream can no longer be written.
  std::optional<std::expected<void, std::string>> write_now(std::int64_t id,
                                                            std::span<const std::uint8_t> bytes,
                                                            bool finish);
  void start_closed_wait(std::shared_ptr<CloseOp> op);
  void close(std::uint64_t code, std::string_view reason);
  void abandon();
  // The network reported `remote` unreachable: a handshake still under way fails with `text`.
  void unreachable(const std::string& text);
  void stop_reading(std::int64_t id, std::uint64_t code);
  void reset_sending(std::int64_t id, std::uint64_t code);
  void release_half(std::int64_t id);
  void release_io();

  std::shared_ptr<ConnFacts> facts = std::make_shared<ConnFacts>();
  std::shared_ptr<EndpointImpl> ep;

 private:
  friend class EndpointImpl;
  void service();
  void flush();
  void arm_timer();
  void on_timer();
  void on_closed();
  void send_datagrams(std::span<const std::uint8_t> bytes, std::span<const std::size_t> sizes);

  std::unique_ptr<ConnCore> core_;
  Socket* socket_;
  std::optional<asio::steady_timer> timer_;
  Tstamp armed_for_ = 0;  // when the timer fires; 0 when it is not armed
  bool drive_posted_ = false;
  bool closed_seen_ = false;
  bool removed_ = false;
  bool handshake_seen_ = false;
  bool peer_sent_seen_ = false;
  std::string failure_;  // why the handshake failed on this side, when it did
  std::vector<std::shared_ptr<HandshakeOp>> handshake_waiters_;
  std::vector<std::shared_ptr<CloseOp>> close_waiters_;
  std::deque<std::shared_ptr<StreamOp>> open_waiters_;
  std::deque<std::shared_ptr<StreamOp>> accept_waiters_;
  std::map<std::int64_t, std::shared_ptr<ReadOp>> readers_;
  std::map<std::int64_t, std::deque<std::shared_ptr<WriteOp>>> writers_;
  std::map<std::int64_t, int> halves_;  // stream handles the application still holds
};

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl>, public IoOwner {
 public:
  EndpointImpl(Executor ex, EndpointConfig cfg)
      : serial(SerialContext::make(ex)), config(std::move(cfg)) {}

  // Every connection's state and the endpoint's own are touched only on it.
  SerialExecutor serial;
  EndpointConfig config;
  std::shared_ptr<const TlsIdentity> identity;
  // The key of the tokens this endpoint's Retries carry: random, made at bind, never shown.
  std::array<std::uint8_t, 32> token_secret{};
  std::shared_ptr<BlockPool> blocks = std::make_shared<BlockPool>();
  std::vector<std::unique_ptr<Socket>> sockets;
  std::unordered_map<std::string, std::shared_ptr<ConnImpl>> routes;
  std::set<std::shared_ptr<ConnImpl>> conns;
  // Connections whose state still exists, wherever it is held; any thread reads it.
  std::atomic<std::size_t> live_conns{0};
  std::deque<std::shared_ptr<IncomingImpl>> incoming;
  std::set<std::string> pending_dcids;
  std::deque<std::shared_ptr<AcceptOp>> accept_waiters;
  std::optional<LookupRecord> published;
  bool accepting = true;
  bool sockets_closed = false;
  bool handles_gone = false;
  // The batch being sent; one datagram of the largest size fits beyond kSendBatchBytes.
  std::unique_ptr<std::uint8_t[]> tx_buffer =
      std::make_unique_for_overwrite<std::uint8_t[]>(kSendBatchBytes + kMaxDatagramPayload);
  std::vector<std::size_t> tx_sizes;

  EndpointAddr addr() const;
  void start_receiving();
  void route(ConnImpl& conn);
  void remove(const std::shared_ptr<ConnImpl>& conn);
  void start_accept(std::shared_ptr<AcceptOp> op);
  void start_connect(const SocketAddr& remote, Socket* socket, NodeId id, std::string alpn,
                     std::shared_ptr<HandshakeOp> op);
  void start_incoming(std::shared_ptr<IncomingImpl> in, std::shared_ptr<HandshakeOp> op);
  // Answers the attempt with a refusing close, carrying `reason` when there is one.
  void refuse(const IncomingImpl& in, std::string_view reason = {});
  // Answers the attempt with a Retry whose token proves its address when it comes back.
  void retry(const IncomingImpl& in);
  void stop_accepting();
  void close_all();
  void last_handle_dropped();
  void maybe_close_sockets();
  // Stops sending on `socket` until it is writable again, then lets its connections go on.
  void wait_writable(Socket* socket);
  void release_io() noexcept override;

 private:
  Task<void> receive_loop(Socket* socket);
  void handle_batch(Socket* socket, std::size_t which);
  void on_datagram(Socket* socket, const SocketAddr& remote, std::span<const std::uint8_t> data,
                   std::vector<std::shared_ptr<ConnImpl>>& touched);
  void on_unreachable(Socket* socket, const std::vector<Unreachable>& reports);
  // The original id that a Retry token of this endpoint names, when `hd` carries a valid one
  // from `remote`.
  std::optional<ngtcp2_cid> proven_original_dcid(const ngtcp2_pkt_hd& hd, const SocketAddr& remote);
  void send_retry(Socket& socket, const SocketAddr& remote, const ngtcp2_pkt_hd& hd);
  void send_refusal(Socket& socket, const SocketAddr& remote, const ngtcp2_pkt_hd& hd,
                    std::uint64_t code, std::string_view reason);
};

struct EndpointHandle {
  std::shared_ptr<EndpointImpl> impl;
  ~EndpointHandle() {
    asio::post(impl->serial, [impl = impl] { impl->last_handle_dropped(); });
  }
};

struct ConnHandle {
  std::shared_ptr<ConnImpl> impl;
  ~ConnHandle() {
    asio::post(impl->ep->serial, [impl = impl] { impl->close(0, ""); });
  }
};

// Binds a UDP socket at `where`, with the options every endpoint socket has.
[[nodiscard]] std::expected<std::unique_ptr<Socket>, std::string> open_socket(
    Executor ex, const SocketAddr& where);

// Runs `start` on the endpoint's serial executor; the caller then awaits op->wake. A cancelled
// wait leaves the op to the executor, which skips it. (Kept out of the co_await expression: g++ 12
// mishandles non-trivial temporaries there.)
template <class OpT, class F>
void on_serial(const SerialExecutor& serial, const std::shared_ptr<OpT>& op, F start) {
  asio::post(serial, [op, start = std::move(start)]() mutable { start(op); });
}

// Dials `order` in turn, each address a short stagger after the last unless it failed sooner, and
// returns the first connection made; the others are abandoned. A failure names every address
// tried with its error, and lists those that refused the attempt.
Task<std::expected<std::shared_ptr<ConnHandle>, ConnectError>> race_attempts(
    std::shared_ptr<EndpointHandle> handle, std::vector<SocketAddr> order, NodeId id,
    std::string alpn);

}  // namespace yav::quic::detail
