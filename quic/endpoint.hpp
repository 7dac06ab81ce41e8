#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quic/close_info.hpp"
#include "quic/endpoint_addr.hpp"
#include "quic/runtime.hpp"
#include "quic/transport_config.hpp"

namespace yav::quic {

enum class BindMode {
  Default,   // every interface, ports chosen by the system
  Loopback,  // "127.0.0.1:0" and "[::1]:0"
  Port,      // 0.0.0.0 and [::] on the given port
};

struct BindConfig {
  BindMode mode = BindMode::Default;
  std::uint16_t port = 0;  // for BindMode::Port
};

// Relay servers. None are built or shipped: Default behaves as Disabled, and a Custom map with
// entries fails the bind.
struct RelayMap {
  std::vector<std::string> urls;
};

struct RelayChoice {
  enum class Kind { Default, Custom, Disabled };
  Kind kind = Kind::Default;
  std::shared_ptr<const RelayMap> custom;  // for Kind::Custom
};

struct EndpointConfig {
  std::array<std::uint8_t, 32> secret_key{};  // Ed25519 secret (seed); the id is its public key
  std::vector<std::string> alpns;             // protocols accepted from peers, in order
  BindConfig bind;
  RelayChoice relay;
  // False publishes this endpoint in the per-user lookup folder and lets id-only dials use it.
  bool no_mdns = true;
  TransportConfig transport;
  // Connection attempts kept unanswered (none accepted yet) before more are refused, each told
  // "busy: too many connection attempts at once".
  std::size_t max_pending_incoming = 64;
  // Asked of each new attempt whose source address is not proven, as its first packet arrives:
  // true answers it with a Retry instead of queueing it. A first packet costs nothing to send
  // from an address that is not the sender's, a Retry costs this side nothing to send (no state
  // is kept for it), and only a client that receives it at the address it claims can come back
  // with the token that proves the address. None: no attempt is asked to. Runs on the endpoint's
  // own executor, so it must answer at once.
  std::function<bool()> wants_address_proof;
};

// Why a dial made no connection.
struct ConnectError {
  // An address whose endpoint turned the attempt away before any handshake work, and the reason
  // it gave (the peer's own words, possibly empty).
  struct Refusal {
    SocketAddr address;
    std::string reason;
    bool operator==(const Refusal&) const = default;
  };
  std::string text;               // one line: every address tried, each with its failure
  std::vector<Refusal> refusals;  // the attempts refused so, in the order they were made
  bool operator==(const ConnectError&) const = default;
};

class Connection;
class Incoming;
class SendStream;
class RecvStream;

namespace detail {
class EndpointImpl;
class ConnImpl;
struct EndpointHandle;
struct ConnHandle;
struct IncomingImpl;
struct ReadOp;
}  // namespace detail

// A bound QUIC endpoint: copies share it; the last copy dropped stops accepting, removes the
// lookup record and closes the sockets once no connection is left. Every operation may be called
// from any thread; the awaitable ones honour cancellation (a cancelled connect abandons the
// attempt).
class Endpoint {
 public:
  // Binds the sockets now (nothing is sent); the error text is the failing step's.
  [[nodiscard]] static std::expected<Endpoint, std::string> bind(Executor ex,
                                                                 EndpointConfig config);

  NodeId id() const;
  // Its id and its direct addresses (interface addresses for unspecified binds).
  EndpointAddr addr() const;
  // The next incoming attempt, before any handshake work; none once the endpoint is closed.
  Task<std::optional<Incoming>> accept() const;
  // Dials `addr` with one protocol identifier and completes the handshake; the server must
  // prove the key of `addr.node_id`. No time bound of its own.
  Task<std::expected<Connection, ConnectError>> connect(EndpointAddr addr, std::string alpn) const;
  // Closes every connection (code 0) and the sockets, and refuses the attempts still queued with
  // "shutting down"; accept answers none from now on.
  void close() const;
  // Connections of this endpoint whose state is still held, closed ones not yet let go included.
  std::size_t live_connections() const;

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<detail::EndpointHandle> handle_;
};

// A connection attempt that reached the endpoint. Dropping it unaccepted refuses it.
class Incoming {
 public:
  friend class Endpoint;
  Incoming(Incoming&&) noexcept = default;
  Incoming& operator=(Incoming&&) noexcept = default;
  ~Incoming();
  SocketAddr remote_address() const;
  // Whether the client came back with a token of this endpoint's Retry, which proves that it
  // receives what is sent to its address.
  bool source_proven() const;
  // Refuses the attempt now, the peer told `reason`; the handle is spent.
  void refuse(std::string reason);
  // Answers the attempt with a Retry rather than taking it: nothing is kept for it, and a client
  // that is where it claims to be comes back as a new attempt whose source is proven. The handle
  // is spent. An attempt whose source is proven already is refused instead (a client follows one
  // Retry only).
  void retry();
  // Runs the handshake to its end; the connection then knows the peer's id and protocol.
  Task<std::expected<Connection, std::string>> accept();

 private:
  friend class detail::EndpointImpl;
  Incoming(std::shared_ptr<detail::EndpointHandle> ep, std::shared_ptr<detail::IncomingImpl> impl)
      : ep_(std::move(ep)), impl_(std::move(impl)) {}
  std::shared_ptr<detail::EndpointHandle> ep_;
  std::shared_ptr<detail::IncomingImpl> impl_;
};

struct PathInfo {
  SocketAddr remote;
  bool closed = false;
};

struct BiStream;

// An established connection: copies share it; the last copy (streams included) dropped closes it
// with code 0.
class Connection {
 public:
  friend class Endpoint;
  friend class Incoming;
  NodeId remote_id() const;
  std::string alpn() const;
  // The connection's network paths (one: QUIC migration is not used).
  std::vector<PathInfo> paths() const;
  // Waits while the peer's stream limit is reached.
  Task<std::expected<BiStream, std::string>> open_bi() const;
  // Opens a stream at once on the calling thread, when nothing else runs on the endpoint, no open
  // waits and the peer allows one more: no worker is woken for it. None otherwise.
  std::optional<BiStream> try_open_bi_now() const;
  Task<std::expected<BiStream, std::string>> accept_bi() const;
  // Sends CONNECTION_CLOSE with `code` and `reason`, which the peer reads from `closed`.
  void close(std::uint64_t code, std::string_view reason) const;
  // Waits until the connection is closed, for whatever reason; any number may wait.
  Task<CloseInfo> closed() const;
  std::optional<CloseInfo> close_reason() const;
  // Whether the peer has sent anything on a stream of this connection yet, bytes or a stream's
  // end: what tells a connection in use from one a peer only holds open.
  bool peer_sent_data() const;

 private:
  friend class detail::EndpointImpl;
  friend class detail::ConnImpl;
  explicit Connection(std::shared_ptr<detail::ConnHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<detail::ConnHandle> handle_;
};

// The sending half of a stream. Dropping it unfinished finishes it.
class SendStream {
 public:
  friend class Connection;
  SendStream(SendStream&& other) noexcept
      : conn_(std::move(other.conn_)), id_(other.id_), done_(other.done_) {}
  SendStream& operator=(SendStream&&) = delete;
  ~SendStream();
  // Queues every byte (copied once, kept until acknowledged); waits while the stream's send
  // buffer is full. `data` must stay valid until the write completes or is cancelled; a
  // cancelled write may have queued a prefix of it. One writer at a time.
  Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> data);
  // Queues the pieces one after another as that many write_all calls would, in as few turns of
  // the endpoint as the send buffer allows; after each turn, `taken` (when set) is told how many
  // bytes of all the pieces are queued so far. The pieces and the memory they name must stay valid
  // until the write completes or is cancelled.
  Task<std::expected<void, std::string>> write_all(
      std::span<const std::span<const std::uint8_t>> pieces,
      std::function<void(std::size_t)> taken = {});
  // Ends the stream after the queued bytes.
  Task<std::expected<void, std::string>> finish();
  // Queues all of `data` (then the end, with `finish`) and sends what QUIC may, at once on the
  // calling thread, when nothing else runs on the endpoint, no write waits on this stream and its
  // send buffer has room for all of `data`: no worker is woken for it. None, with nothing
  // queued, otherwise; or the error that write_all would give.
  std::optional<std::expected<void, std::string>> try_write_now(std::span<const std::uint8_t> data,
                                                                bool finish);
  void reset(std::uint64_t code);
  std::int64_t id() const { return id_; }

 private:
  friend class detail::ConnImpl;
  SendStream(std::shared_ptr<detail::ConnHandle> conn, std::int64_t id)
      : conn_(std::move(conn)), id_(id) {}
  std::shared_ptr<detail::ConnHandle> conn_;
  std::int64_t id_;
  bool done_ = false;
};

// The receiving half of a stream. Dropping it before the end stops the peer's sending.
class RecvStream {
 public:
  friend class Connection;
  RecvStream(RecvStream&& other) noexcept
      : conn_(std::move(other.conn_)), id_(other.id_), done_(other.done_) {}
  RecvStream& operator=(RecvStream&&) = delete;
  ~RecvStream();
  // The next bytes in order, at most `max` (> 0); none at the end of the stream.
  Task<std::expected<std::optional<std::vector<std::uint8_t>>, std::string>> read_chunk(
      std::size_t max);
  // The next bytes in order copied into `out` (not empty): how many, or none at the end of the
  // stream. `out` must stay valid until the read completes or is cancelled.
  Task<std::expected<std::optional<std::size_t>, std::string>> read_into(
      std::span<std::uint8_t> out);
  // The same into several buffers, each filled before the next, in one turn of the endpoint: a
  // reader that keeps up with a fast stream takes what has come in all at once rather than one
  // buffer per hand-off. The count is of all the bytes; `outs` and the memory they name must stay
  // valid until the read completes or is cancelled.
  Task<std::expected<std::optional<std::size_t>, std::string>> read_into(
      std::span<const std::span<std::uint8_t>> outs);
  // Fills `out` or fails ("finished early" when the stream ends first).
  Task<std::expected<void, std::string>> read_exact(std::span<std::uint8_t> out);
  // Everything up to the end; fails with "stream too long" beyond `limit` bytes.
  Task<std::expected<std::vector<std::uint8_t>, std::string>> read_to_end(std::size_t limit);
  void stop(std::uint64_t code);
  // Stops the half as stop() does, from anywhere, also once the half has moved on or gone: a read
  // waiting on it then ends with "stream reading stopped", and so does every later one.
  std::function<void(std::uint64_t code)> stopper() const;
  std::int64_t id() const { return id_; }

 private:
  friend class detail::ConnImpl;
  // Hands `op` to the strand and waits for its outcome.
  Task<void> run_read(std::shared_ptr<detail::ReadOp> op);
  RecvStream(std::shared_ptr<detail::ConnHandle> conn, std::int64_t id)
      : conn_(std::move(conn)), id_(id) {}
  std::shared_ptr<detail::ConnHandle> conn_;
  std::int64_t id_;
  bool done_ = false;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

}  // namespace yav::quic
