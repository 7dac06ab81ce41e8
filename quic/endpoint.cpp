#include "quic/endpoint.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "quic/address_order.hpp"
#include "quic/conn_core.hpp"
#include "quic/icmp_errors.hpp"
#include "quic/lookup.hpp"
#include "quic/notify.hpp"
#include "quic/serial.hpp"
#include "quic/task_set.hpp"
#include "quic/udp_batch.hpp"
#include "quic/wakeup.hpp"

namespace yav::quic {

namespace detail {

namespace {

// One batch of outgoing datagrams, at most one burst of the congestion controller: written by
// QUIC, then handed to the kernel in one call.
constexpr std::size_t kSendBatchDatagrams = 128;
constexpr std::size_t kSendBatchBytes = 1 << 20;
// Batches one connection sends before others on the endpoint get a turn.
constexpr int kSendBatchesPerTurn = 4;
// Receive batches a socket's reader takes at one wake-up before it waits on the socket again.
constexpr int kReceiveBatchesPerTurn = 8;
constexpr int kSocketBufferBytes = 8 << 20;  // so a full-speed stream is not throttled here
// A write that finds less room than this in the stream's send buffer waits for more, so a
// large write is not copied in slivers as acknowledgements trickle in.
constexpr std::size_t kMinWritePiece = 256 << 10;
constexpr std::size_t kMaxPendingIncoming = 64;  // unanswered attempts kept before refusing
// How long a dial waits on one address before it tries the next one too; a failure moves on at
// once. Long enough for a handshake on most paths, short enough not to be felt.
constexpr auto kDialStagger = std::chrono::milliseconds(250);

Tstamp now_ns() {
  return static_cast<Tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

std::string errno_text(const std::string& what, int code) {
  return what + ": " + std::strerror(code);
}

// The addresses of this host's interfaces that are up, ports 0; IPv6 link-local ones are left
// out (they need a scope that a published address does not carry).
std::vector<SocketAddr> interface_addresses() {
  std::vector<SocketAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
    auto a = SocketAddr::from_sockaddr(i->ifa_addr);
    if (a.v6 && a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80) continue;
    a.port = 0;
    a.scope_id = 0;
    out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

// A one-shot operation handed to the serial executor, which fills it, then fires its wakeup.
struct Op {
  std::shared_ptr<Wakeup> wake = Wakeup::make();
  std::string error;
};

}  // namespace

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
Path path_to(const Socket& socket, const SocketAddr& remote) {
  Path path{socket.local, remote};
  path.known_payload = local_route_payload(remote);
  if (path.known_payload > 0) {
    // The peer's socket is made as ours on the same system, so its buffer is as large: half of it
    // leaves room for the kernel's overhead per datagram and for other connections.
    path.max_in_flight = socket.receive_buffer / 2;
  }
  return path;
}

struct IncomingImpl {
  std::vector<std::uint8_t> packet;
  SocketAddr remote;
  Socket* socket = nullptr;
  std::string dcid;
  bool taken = false;
};

// Shared facts of a connection, readable from any thread.
struct ConnFacts {
  std::mutex mutex;
  NodeId remote_id{};
  std::string alpn;
  SocketAddr remote;
  std::optional<CloseInfo> closed;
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
struct HandshakeOp : Op {
  std::shared_ptr<ConnImpl> conn;
};
struct AcceptOp : Op {
  std::shared_ptr<IncomingImpl> incoming;
};

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(std::shared_ptr<EndpointImpl> ep, std::unique_ptr<ConnCore> core, Socket* socket);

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
  std::shared_ptr<BlockPool> blocks = std::make_shared<BlockPool>();
  std::vector<std::unique_ptr<Socket>> sockets;
  std::unordered_map<std::string, std::shared_ptr<ConnImpl>> routes;
  std::set<std::shared_ptr<ConnImpl>> conns;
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
  void refuse(const IncomingImpl& in);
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

// --- ConnImpl ---

ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> endpoint, std::unique_ptr<ConnCore> core,
                   Socket* socket)
    : ep(std::move(endpoint)), core_(std::move(core)), socket_(socket) {
  timer_.emplace(ep->serial);
  std::lock_guard lock(facts->mutex);
  facts->remote = core_->path().remote;
}

void ConnImpl::release_io() { timer_.reset(); }

void ConnImpl::on_datagram(std::span<const std::uint8_t> data) {
  if (core_->state() == ConnCore::State::closing) {
    auto pkt = core_->close_packet();
    const std::size_t size = pkt.size();
    if (!pkt.empty()) send_datagrams(pkt, std::span(&size, 1));
    return;
  }
  core_->read_packet(data, now_ns());
}

void ConnImpl::drive() {
  if (removed_) return;
  ep->route(*this);
  service();
  flush();
  // An expiry that is already due is handled now: a timer armed in the past would only cost a
  // turn of the reactor and two timer resets before it came back here.
  if (!core_->is_closed() && core_->expiry() <= now_ns()) {
    core_->on_expiry(now_ns());
    flush();
  }
  ep->route(*this);
  service();
  if (core_->is_closed()) on_closed();
  arm_timer();
}

void ConnImpl::send_datagrams(std::span<const std::uint8_t> bytes,
                              std::span<const std::size_t> sizes) {
  if (!socket_ || ep->sockets_closed || socket_->blocked || bytes.empty()) return;
  const int fd = socket_->sock.native_handle();
  if (socket_->sender.send(fd, core_->path().remote, bytes, sizes) ==
      UdpSender::Outcome::would_block) {
    ep->wait_writable(socket_);
  }
}

void ConnImpl::flush() {
  if (!socket_ || ep->sockets_closed) return;
  for (int batch = 0; batch < kSendBatchesPerTurn && !socket_->blocked; ++batch) {
    ep->tx_sizes.clear();
    // Pacing spaces the bursts: past the first, QUIC writes nothing until its time has come.
    const auto written = core_->write_packets(
        std::span(ep->tx_buffer.get(), kSendBatchBytes + kMaxDatagramPayload),
        std::min(kSendBatchDatagrams, core_->send_quantum_packets()), ep->tx_sizes, now_ns());
    if (written.bytes == 0) break;
    send_datagrams(std::span(ep->tx_buffer.get(), written.bytes), ep->tx_sizes);
    if (!written.more) break;
    if (batch + 1 == kSendBatchesPerTurn && !drive_posted_) {
      // More to send: go on after whatever else waits on the serial executor.
      drive_posted_ = true;
      asio::post(ep->serial, [self = shared_from_this()] {
        self->drive_posted_ = false;
        self->drive();
      });
    }
  }
  if (core_->state() == ConnCore::State::closing) {
    auto pkt = core_->close_packet();
    const std::size_t size = pkt.size();
    if (!pkt.empty() && !closed_seen_) send_datagrams(pkt, std::span(&size, 1));
  }
}

void ConnImpl::arm_timer() {
  if (!timer_ || removed_) return;
  Tstamp at = core_->expiry();
  if (closed_seen_) return;
  if (at == UINT64_MAX) return;
  // An armed timer that fires no later stays: firing early only looks again (QUIC handles an
  // expiry that is not due yet as nothing to do), which is cheaper than re-arming at every turn.
  if (armed_for_ != 0 && armed_for_ <= at) return;
  armed_for_ = at;
  timer_->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
  timer_->async_wait([weak = weak_from_this(), at](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      if (self->armed_for_ == at) {
        self->armed_for_ = 0;
        self->on_timer();
      }
    }
  });
}

void ConnImpl::on_timer() {
  core_->on_expiry(now_ns());
  drive();
}

void ConnImpl::on_closed() {
  if (closed_seen_) return;
  closed_seen_ = true;
  service();
  // Linger while closing or draining so late packets find the connection, then forget it.
  if (timer_ && core_->state() != ConnCore::State::closed) {
    timer_->expires_after(std::chrono::nanoseconds(core_->linger()));
    timer_->async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->ep->remove(self);
    });
  } else {
    ep->remove(shared_from_this());
  }
}

void ConnImpl::service() {
  const bool closed = core_->is_closed();
  const std::string closed_text = !closed ? std::string()
                                  : !failure_.empty()
                                      ? failure_
                                      : core_->close_info().value_or(CloseInfo{}).text();
  if (core_->state() == ConnCore::State::open && !handshake_seen_) {
    handshake_seen_ = true;
    std::lock_guard lock(facts->mutex);
    facts->remote_id = core_->peer_id().value_or(NodeId{});
    facts->alpn = core_->alpn();
  }
  if (handshake_seen_ || closed) {
    for (auto& op : handshake_waiters_) {
      if (!op->wake->claim()) {
        // The caller gave up: nobody will ever own this connection.
        if (!closed) core_->close(0, "", now_ns());
        continue;
      }
      if (closed && !handshake_seen_) op->error = closed_text;
      op->conn = shared_from_this();
      op->wake->fire();
    }
    handshake_waiters_.clear();
  }
  if (closed) {
    {
      std::lock_guard lock(facts->mutex);
      if (!facts->closed) facts->closed = core_->close_info().value_or(CloseInfo{});
    }
    for (auto& op : close_waiters_) op->wake->claim_and_fire();
    close_waiters_.clear();
  }
  while (!open_waiters_.empty()) {
    auto& op = open_waiters_.front();
    if (op->wake->done()) {
      open_waiters_.pop_front();
      continue;
    }
    if (closed) {
      if (op->wake->claim()) {
        op->error = closed_text;
        op->wake->fire();
      }
    } else if (core_->can_open_bidi()) {
      if (op->wake->claim()) {
        op->id = *core_->open_bidi();
        halves_[op->id] = 2;
        op->wake->fire();
      }
    } else {
      break;
    }
    open_waiters_.pop_front();
  }
  while (!accept_waiters_.empty()) {
    auto& op = accept_waiters_.front();
    if (op->wake->done()) {
      accept_waiters_.pop_front();
      continue;
    }
    if (core_->has_incoming_stream()) {
      if (op->wake->claim()) {
        op->id = *core_->take_incoming_stream();
        halves_[op->id] = 2;
        op->wake->fire();
      }
    } else if (closed) {
      if (op->wake->claim()) {
        op->error = closed_text;
        op->wake->fire();
      }
    } else {
      break;
    }
    accept_waiters_.pop_front();
  }
  for (auto it = readers_.begin(); it != readers_.end();) {
    auto& [id, op] = *it;
    if (op->wake->done()) {
      it = readers_.erase(it);
      continue;
    }
    if (core_->readable(id)) {
      if (op->wake->claim()) {
        op->outcome = op->into.empty() ? *core_->read(id, op->max, op->data)
                                       : *core_->read(id, op->into, &op->handed);
        op->wake->fire();
      }
      it = readers_.erase(it);
      continue;
    }
    ++it;
  }
  for (auto it = writers_.begin(); it != writers_.end();) {
    auto& [id, queue] = *it;
    while (!queue.empty()) {
      auto& op = queue.front();
      if (op->wake->done()) {
        queue.pop_front();
        continue;
      }
      if (auto err = core_->send_error(id)) {
        if (op->wake->claim()) {
          op->error = *err;
          op->wake->fire();
        }
        queue.pop_front();
        continue;
      }
      std::size_t room = 0;
      if (!op->finish) {
        const std::size_t limit = ep->config.transport.send_buffer_bytes;
        const std::size_t buffered = core_->send_buffered(id);
        room = buffered < limit ? limit - buffered : 0;
        std::size_t wanted = 0;
        for (const auto piece : op->pieces) wanted += piece.size();
        if (room < std::min(wanted, kMinWritePiece)) break;  // wait for acks
        room = std::min(room, wanted);
      }
      if (op->wake->claim()) {
        if (op->finish) {
          core_->queue_finish(id);
        } else {
          for (const auto piece : op->pieces) {
            if (op->taken == room) break;
            const std::size_t n = std::min(piece.size(), room - op->taken);
            core_->queue_send(id, piece.first(n));
            op->taken += n;
          }
        }
        op->wake->fire();
      }
      queue.pop_front();
    }
    it = queue.empty() ? writers_.erase(it) : std::next(it);
  }
}

void ConnImpl::start_handshake_wait(std::shared_ptr<HandshakeOp> op) {
  handshake_waiters_.push_back(std::move(op));
  drive();
}

void ConnImpl::start_open(std::shared_ptr<StreamOp> op) {
  open_waiters_.push_back(std::move(op));
  drive();
}

std::optional<std::int64_t> ConnImpl::open_now() {
  // Opening sends nothing: the peer learns of the stream with its first bytes, so nothing needs
  // driving.
  if (removed_ || !open_waiters_.empty() || !core_->can_open_bidi()) return std::nullopt;
  const std::int64_t id = *core_->open_bidi();
  halves_[id] = 2;
  return id;
}

void ConnImpl::start_accept(std::shared_ptr<StreamOp> op) {
  accept_waiters_.push_back(std::move(op));
  drive();
}

void ConnImpl::start_read(std::int64_t id, std::shared_ptr<ReadOp> op) {
  readers_[id] = std::move(op);
  drive();
}

void ConnImpl::start_write(std::int64_t id, std::shared_ptr<WriteOp> op) {
  writers_[id].push_back(std::move(op));
  drive();
}

std::optional<std::expected<void, std::string>> ConnImpl::write_now(
    std::int64_t id, std::span<const std::uint8_t> bytes, bool finish) {
  if (removed_) return std::nullopt;
  if (auto queued = writers_.find(id); queued != writers_.end() && !queued->second.empty()) {
    return std::nullopt;
  }
  if (auto err = core_->send_error(id)) return std::unexpected(*err);
  if (!bytes.empty()) {
    if (core_->send_buffered(id) + bytes.size() > ep->config.transport.send_buffer_bytes) {
      return std::nullopt;
    }
    core_->queue_send(id, bytes);
  }
  if (finish) core_->queue_finish(id);
  drive();
  return std::expected<void, std::string>{};
}

void ConnImpl::start_closed_wait(std::shared_ptr<CloseOp> op) {
  close_waiters_.push_back(std::move(op));
  drive();
}

void ConnImpl::close(std::uint64_t code, std::string_view reason) {
  if (removed_) return;
  core_->close(code, reason, now_ns());
  drive();
}

void ConnImpl::abandon() {
  // A connect or accept whose caller gave up before the handshake finished.
  if (!handshake_seen_) close(0, "");
}

void ConnImpl::unreachable(const std::string& text) {
  if (handshake_seen_ || removed_ || core_->is_closed()) return;
  failure_ = text;
  core_->close(0, "", now_ns());
  drive();
}

void ConnImpl::stop_reading(std::int64_t id, std::uint64_t code) {
  if (removed_) return;
  core_->stop_reading(id, code);
  drive();
}

void ConnImpl::reset_sending(std::int64_t id, std::uint64_t code) {
  if (removed_) return;
  core_->reset_sending(id, code);
  drive();
}

void ConnImpl::release_half(std::int64_t id) {
  if (--halves_[id] <= 0) {
    halves_.erase(id);
    core_->release_stream(id);
  }
}

// --- EndpointImpl ---

EndpointAddr EndpointImpl::addr() const {
  EndpointAddr out;
  out.node_id = identity->public_key();
  std::vector<SocketAddr> direct;
  std::optional<std::vector<SocketAddr>> interfaces;
  for (const auto& s : sockets) {
    if (!s->local.is_unspecified()) {
      direct.push_back(s->local);
      continue;
    }
    if (!interfaces) interfaces = interface_addresses();
    for (auto a : *interfaces) {
      if (a.v6 != s->local.v6) continue;
      a.port = s->local.port;
      direct.push_back(a);
    }
  }
  sort_for_publishing(direct);
  for (const auto& a : direct) out.add_direct(a);
  return out;
}

void EndpointImpl::start_receiving() {
  for (auto& s : sockets) {
    asio::co_spawn(s->reader, receive_loop(s.get()),
                   [](std::exception_ptr failure) { detail::report_task_failure(failure); });
  }
}

Task<void> EndpointImpl::receive_loop(Socket* socket) {
  auto self = shared_from_this();
  std::size_t next = 0;
  for (;;) {
    std::error_code ec;
    co_await socket->reading.async_wait(asio::ip::udp::socket::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    for (int batch = 0; batch < kReceiveBatchesPerTurn; ++batch) {
      const std::size_t which = next;
      while (socket->in_hand[which].load(std::memory_order_acquire)) {
        co_await socket->handled.notified();
      }
      // Closed while it waited: the number may belong to another descriptor by now.
      if (!socket->reading.is_open()) co_return;
      const int fd = socket->reading.native_handle();
      if (socket->batches[which].receive(fd).empty()) {
        // Woken with nothing to read: a report of the network, which stays pending (and keeps
        // waking this loop) until it is read.
        if (batch == 0) {
          asio::dispatch(serial, [self, socket, reports = drain_error_queue(fd)] {
            if (!self->sockets_closed) self->on_unreachable(socket, reports);
          });
        }
        break;
      }
      const bool more = socket->batches[which].batch_was_full();
      socket->in_hand[which].store(true, std::memory_order_relaxed);
      next = 1 - which;
      // Handled here when the serial executor is idle, so a quiet connection pays no hand-off.
      asio::dispatch(serial, [self, socket, which] {
        self->handle_batch(socket, which);
        socket->in_hand[which].store(false, std::memory_order_release);
        socket->handled.notify_one();
      });
      if (!more) break;
    }
  }
}

void EndpointImpl::handle_batch(Socket* socket, std::size_t which) {
  if (sockets_closed) return;
  auto& touched = socket->touched[which];
  for (const auto& d : socket->batches[which].last()) on_datagram(socket, d.from, d.bytes, touched);
  // Answer each batch at once (acknowledgements, window updates, more data): the peer's
  // congestion control counts on a prompt reply.
  for (auto& conn : touched) conn->drive();
  touched.clear();
}

void EndpointImpl::on_datagram(Socket* socket, const SocketAddr& remote,
                               std::span<const std::uint8_t> data,
                               std::vector<std::shared_ptr<ConnImpl>>& touched) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), NGTCP2_MAX_CIDLEN);
  if (rv != 0) return;
  std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = routes.find(dcid); it != routes.end()) {
    it->second->on_datagram(data);
    if (std::find(touched.begin(), touched.end(), it->second) == touched.end()) {
      touched.push_back(it->second);
    }
    return;
  }
  if (!(data[0] & 0x80) || !accepting || pending_dcids.count(dcid)) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  auto in = std::make_shared<IncomingImpl>();
  in->packet.assign(data.begin(), data.end());
  in->remote = remote;
  in->socket = socket;
  in->dcid = dcid;
  if (incoming.size() >= kMaxPendingIncoming) {
    refuse(*in);
    return;
  }
  pending_dcids.insert(dcid);
  while (!accept_waiters.empty()) {
    auto op = std::move(accept_waiters.front());
    accept_waiters.pop_front();
    if (op->wake->claim()) {
      op->incoming = in;
      op->wake->fire();
      return;
    }
  }
  incoming.push_back(std::move(in));
}

void EndpointImpl::on_unreachable(Socket* socket, const std::vector<Unreachable>& reports) {
  if (reports.empty()) return;
  auto all = conns;
  for (const auto& report : reports) {
    for (auto& conn : all) {
      if (conn->socket_ == socket && conn->core_->path().remote == report.to) {
        conn->unreachable(report.text);
      }
    }
  }
}

void EndpointImpl::wait_writable(Socket* socket) {
  if (socket->blocked) return;
  socket->blocked = true;
  socket->sock.async_wait(
      asio::ip::udp::socket::wait_write,
      asio::bind_executor(serial, [self = shared_from_this(), socket](std::error_code ec) {
        if (ec || self->sockets_closed) return;
        socket->blocked = false;
        auto all = self->conns;
        for (auto& conn : all) {
          if (conn->socket_ == socket) conn->drive();
        }
      }));
}

void EndpointImpl::route(ConnImpl& conn) {
  for (auto& ev : conn.core_->take_cid_events()) {
    if (ev.added) {
      routes[ev.cid] = conn.shared_from_this();
    } else {
      routes.erase(ev.cid);
    }
  }
}

void EndpointImpl::remove(const std::shared_ptr<ConnImpl>& conn) {
  if (conn->removed_) return;
  conn->removed_ = true;
  for (auto it = routes.begin(); it != routes.end();) {
    it = it->second == conn ? routes.erase(it) : std::next(it);
  }
  conn->timer_.reset();
  conns.erase(conn);
  maybe_close_sockets();
}

void EndpointImpl::start_accept(std::shared_ptr<AcceptOp> op) {
  if (!accepting) {
    op->wake->claim_and_fire();  // no incoming: the endpoint is closed
    return;
  }
  if (!incoming.empty()) {
    if (op->wake->claim()) {
      op->incoming = std::move(incoming.front());
      incoming.pop_front();
      op->wake->fire();
    }
    return;
  }
  accept_waiters.push_back(std::move(op));
}

void EndpointImpl::start_connect(const SocketAddr& remote, Socket* socket, NodeId id,
                                 std::string alpn, std::shared_ptr<HandshakeOp> op) {
  if (sockets_closed) {
    if (op->wake->claim()) {
      op->error = "endpoint closed";
      op->wake->fire();
    }
    return;
  }
  auto core = ConnCore::client(identity, config.transport, path_to(*socket, remote), blocks, id,
                               alpn, now_ns());
  if (!core) {
    if (op->wake->claim()) {
      op->error = core.error();
      op->wake->fire();
    }
    return;
  }
  auto conn = std::make_shared<ConnImpl>(shared_from_this(), std::move(*core), socket);
  conns.insert(conn);
  conn->start_handshake_wait(std::move(op));
}

void EndpointImpl::start_incoming(std::shared_ptr<IncomingImpl> in,
                                  std::shared_ptr<HandshakeOp> op) {
  in->taken = true;
  pending_dcids.erase(in->dcid);
  auto fail = [&](std::string text) {
    if (op->wake->claim()) {
      op->error = std::move(text);
      op->wake->fire();
    }
  };
  if (sockets_closed) return fail("endpoint closed");
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, in->packet.data(), in->packet.size()) != 0) {
    return fail("not a connection attempt");
  }
  auto core = ConnCore::server(identity, config.transport, path_to(*in->socket, in->remote), blocks,
                               config.alpns, hd, now_ns());
  if (!core) return fail(core.error());
  auto conn = std::make_shared<ConnImpl>(shared_from_this(), std::move(*core), in->socket);
  conns.insert(conn);
  route(*conn);
  conn->on_datagram(in->packet);
  conn->start_handshake_wait(std::move(op));
}

void EndpointImpl::refuse(const IncomingImpl& in) {
  if (sockets_closed) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, in.packet.data(), in.packet.size()) != 0) return;
  std::uint8_t buf[kMaxNetworkPayload];
  auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n <= 0) return;
  sockaddr_storage to{};
  socklen_t len = in.remote.to_sockaddr(to);
  (void)::sendto(in.socket->sock.native_handle(), buf, static_cast<std::size_t>(n),
                 MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), len);
}

void EndpointImpl::stop_accepting() {
  accepting = false;
  published.reset();
  for (auto& op : accept_waiters) op->wake->claim_and_fire();
  accept_waiters.clear();
  for (auto& in : incoming) refuse(*in);
  incoming.clear();
}

void EndpointImpl::close_all() {
  stop_accepting();
  auto all = conns;
  for (auto& c : all) {
    c->close(0, "");
    remove(c);
  }
  handles_gone = true;
  maybe_close_sockets();
}

void EndpointImpl::last_handle_dropped() {
  handles_gone = true;
  stop_accepting();
  maybe_close_sockets();
}

void EndpointImpl::maybe_close_sockets() {
  if (!handles_gone || !conns.empty() || sockets_closed) return;
  sockets_closed = true;
  for (auto& s : sockets) {
    std::error_code ec;
    s->sock.close(ec);
    asio::post(s->reader, [s = s.get()] {
      std::error_code ignored;
      s->reading.close(ignored);
    });
  }
}

void EndpointImpl::release_io() noexcept {
  // The runtime is going away: drop the I/O objects and the references between connections
  // and the endpoint, so nothing outlives the context that owned it.
  sockets_closed = true;
  accepting = false;
  for (auto& c : conns) c->release_io();
  auto all = std::move(conns);
  conns.clear();
  routes.clear();
  incoming.clear();
  accept_waiters.clear();
  sockets.clear();
}

namespace {

std::expected<std::unique_ptr<Socket>, std::string> open_socket(Executor ex,
                                                                const SocketAddr& where) {
  const std::string what = "bind " + where.to_string();
  int fd = ::socket(where.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text(what, errno));
  int one = 1;
  if (where.v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // As large as the system lets an unprivileged process have; the kernel's limits are the
  // administrator's to raise.
  int size = kSocketBufferBytes;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  enable_receive_offload(fd);
  enable_error_queue(fd, where.v6);
  sockaddr_storage ss{};
  socklen_t len = where.to_sockaddr(ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int code = errno;
    ::close(fd);
    return std::unexpected(errno_text(what, code));
  }
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  auto local = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  const int reading_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (reading_fd < 0) {
    int code = errno;
    ::close(fd);
    return std::unexpected(errno_text(what, code));
  }
  int granted = 0;
  socklen_t granted_len = sizeof granted;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &granted_len);
  auto socket = std::make_unique<Socket>(ex, fd, reading_fd, local);
  socket->receive_buffer = granted > 0 ? static_cast<std::size_t>(granted) : 0;
  return socket;
}

// Runs `start` on the endpoint's serial executor; the caller then awaits op->wake. A cancelled
// wait leaves the op to the executor, which skips it. (Kept out of the co_await expression: g++ 12
// mishandles non-trivial temporaries there.)
template <class OpT, class F>
void on_serial(const SerialExecutor& serial, const std::shared_ptr<OpT>& op, F start) {
  asio::post(serial, [op, start = std::move(start)]() mutable { start(op); });
}

}  // namespace

// One handshake towards `remote`. The connection is owned by the handle it returns: dropping it
// unused closes the connection. A cancelled attempt abandons its connection.
Task<std::expected<std::shared_ptr<ConnHandle>, std::string>> attempt(
    std::shared_ptr<EndpointHandle> handle, SocketAddr remote, NodeId id, std::string alpn) {
  auto& impl = handle->impl;
  Socket* socket = nullptr;
  for (auto& s : impl->sockets) {
    if (s->local.v6 == remote.v6) {
      socket = s.get();
      break;
    }
  }
  auto op = std::make_shared<HandshakeOp>();
  bool cancelled = false;
  try {
    on_serial(impl->serial, op,
              [impl, remote, socket, id, alpn = std::move(alpn)](auto op) mutable {
                impl->start_connect(remote, socket, id, std::move(alpn), op);
              });
    co_await op->wake->wait();
  } catch (...) {
    cancelled = true;
  }
  if (cancelled) {
    asio::post(impl->serial, [op] {
      if (op->conn) op->conn->abandon();
    });
    throw std::system_error(asio::error::operation_aborted);
  }
  if (!op->error.empty()) co_return std::unexpected(op->error);
  co_return std::make_shared<ConnHandle>(op->conn);
}

namespace {

// What one task of a dial race ends with: an attempt's outcome, or a stagger that elapsed.
struct RaceEvent {
  std::size_t attempt = 0;  // the index of the address; for a stagger, the attempts started then
  bool stagger = false;
  std::expected<std::shared_ptr<ConnHandle>, std::string> outcome;
};

Task<RaceEvent> attempt_event(std::shared_ptr<EndpointHandle> handle, SocketAddr remote,
                              std::size_t index, NodeId id, std::string alpn) {
  auto outcome = co_await attempt(std::move(handle), remote, id, std::move(alpn));
  co_return RaceEvent{index, false, std::move(outcome)};
}

Task<RaceEvent> stagger_event(std::size_t started) {
  co_await sleep_for(kDialStagger);
  co_return RaceEvent{started, true, std::unexpected(std::string())};
}

}  // namespace

Task<std::expected<std::shared_ptr<ConnHandle>, std::string>> race_attempts(
    std::shared_ptr<EndpointHandle> handle, std::vector<SocketAddr> order, NodeId id,
    std::string alpn) {
  // Every task lives in the set: leaving this coroutine (a winner, all failed, or the caller's
  // cancellation) aborts whatever still runs, and a late winner's connection is dropped unused.
  TaskSet<RaceEvent> tasks(co_await asio::this_coro::executor);
  std::vector<std::string> failures(order.size());
  std::size_t started = 0, failed = 0;
  auto start_next = [&] {
    tasks.spawn(attempt_event(handle, order[started], started, id, alpn));
    ++started;
    if (started < order.size()) tasks.spawn(stagger_event(started));
  };
  start_next();
  while (failed < order.size()) {
    auto event = co_await tasks.next();
    if (!event) break;
    if (!*event) continue;  // nothing here aborts a task: only a task that stopped on a fault
    auto& e = **event;
    if (e.stagger) {
      // Only the stagger of the newest attempt counts: a failure may have started the next
      // attempt early.
      if (e.attempt == started && started < order.size()) start_next();
      continue;
    }
    if (e.outcome) co_return std::move(*e.outcome);
    failures[e.attempt] = e.outcome.error();
    ++failed;
    if (started < order.size()) start_next();
  }
  std::string text;
  for (std::size_t i = 0; i < started; ++i) {
    if (i > 0) text += "; ";
    text += order[i].to_string() + ": " + failures[i];
  }
  co_return std::unexpected(text);
}

}  // namespace detail

using detail::ConnImpl;
using detail::EndpointImpl;

// --- Endpoint ---

std::expected<Endpoint, std::string> Endpoint::bind(Executor ex, EndpointConfig config) {
  if (config.relay.kind == RelayChoice::Kind::Custom && config.relay.custom &&
      !config.relay.custom->urls.empty()) {
    return std::unexpected("relay servers are not supported");
  }
  auto identity = detail::TlsIdentity::create(config.secret_key);
  if (!identity) return std::unexpected(identity.error());
  std::vector<SocketAddr> wanted;
  switch (config.bind.mode) {
    case BindMode::Default:
      wanted = {SocketAddr::v4_any(0), SocketAddr::v6_any(0)};
      break;
    case BindMode::Loopback:
      wanted = {SocketAddr::v4_loopback(0), SocketAddr::v6_loopback(0)};
      break;
    case BindMode::Port:
      wanted = {SocketAddr::v4_any(config.bind.port), SocketAddr::v6_any(config.bind.port)};
      break;
  }
  auto impl = std::make_shared<EndpointImpl>(ex, std::move(config));
  impl->identity = std::move(*identity);
  for (const auto& where : wanted) {
    auto socket = detail::open_socket(ex, where);
    if (!socket) return std::unexpected(socket.error());
    impl->sockets.push_back(std::move(*socket));
  }
  asio::use_service<ContextGuard>(asio::query(ex, asio::execution::context)).add_owner(impl);
  if (!impl->config.no_mdns) impl->published = LookupRecord::publish(impl->addr());
  impl->start_receiving();
  return Endpoint(std::make_shared<detail::EndpointHandle>(impl));
}

NodeId Endpoint::id() const { return handle_->impl->identity->public_key(); }

EndpointAddr Endpoint::addr() const { return handle_->impl->addr(); }

Task<std::optional<Incoming>> Endpoint::accept() const {
  auto handle = handle_;
  auto op = std::make_shared<detail::AcceptOp>();
  detail::on_serial(handle->impl->serial, op,
                    [impl = handle->impl](auto op) { impl->start_accept(op); });
  co_await op->wake->wait();
  if (!op->incoming) co_return std::nullopt;
  co_return std::optional<Incoming>(Incoming(handle, op->incoming));
}

Task<std::expected<Connection, std::string>> Endpoint::connect(EndpointAddr addr,
                                                               std::string alpn) const {
  auto handle = handle_;
  auto& impl = handle->impl;
  std::vector<SocketAddr> targets = addr.direct_addresses;
  if (targets.empty() && !impl->config.no_mdns) targets = lookup_addresses(addr.node_id);
  DialerView view;
  for (const auto& s : impl->sockets) (s->local.v6 ? view.has_v6 : view.has_v4) = true;
  const auto own = detail::interface_addresses();
  view.own_addresses = own;
  const auto order = dial_order(targets, view);
  if (order.empty()) {
    if (targets.empty() && addr.relay_url)
      co_return std::unexpected("relay servers are not supported");
    co_return std::unexpected(targets.empty() ? "no address known for " + node_id_hex(addr.node_id)
                                              : "no local socket for the peer's addresses");
  }
  auto winner = co_await detail::race_attempts(handle, order, addr.node_id, std::move(alpn));
  if (!winner) co_return std::unexpected(winner.error());
  co_return Connection(std::move(*winner));
}

void Endpoint::close() const {
  asio::post(handle_->impl->serial, [impl = handle_->impl] { impl->close_all(); });
}

// --- Incoming ---

Incoming::~Incoming() {
  if (!impl_) return;
  asio::post(ep_->impl->serial, [ep = ep_->impl, in = impl_] {
    if (!in->taken) {
      in->taken = true;
      ep->pending_dcids.erase(in->dcid);
      ep->refuse(*in);
    }
  });
}

SocketAddr Incoming::remote_address() const { return impl_->remote; }

Task<std::expected<Connection, std::string>> Incoming::accept() {
  auto ep = ep_;
  auto in = impl_;
  auto op = std::make_shared<detail::HandshakeOp>();
  bool cancelled = false;
  try {
    detail::on_serial(ep->impl->serial, op,
                      [impl = ep->impl, in](auto op) { impl->start_incoming(in, op); });
    co_await op->wake->wait();
  } catch (...) {
    cancelled = true;
  }
  if (cancelled) {
    asio::post(ep->impl->serial, [op] {
      if (op->conn) op->conn->abandon();
    });
    throw std::system_error(asio::error::operation_aborted);
  }
  if (!op->error.empty()) co_return std::unexpected(op->error);
  co_return Connection(std::make_shared<detail::ConnHandle>(op->conn));
}

// --- Connection ---

NodeId Connection::remote_id() const {
  std::lock_guard lock(handle_->impl->facts->mutex);
  return handle_->impl->facts->remote_id;
}

std::string Connection::alpn() const {
  std::lock_guard lock(handle_->impl->facts->mutex);
  return handle_->impl->facts->alpn;
}

std::vector<PathInfo> Connection::paths() const {
  std::lock_guard lock(handle_->impl->facts->mutex);
  return {PathInfo{handle_->impl->facts->remote, handle_->impl->facts->closed.has_value()}};
}

std::optional<CloseInfo> Connection::close_reason() const {
  std::lock_guard lock(handle_->impl->facts->mutex);
  return handle_->impl->facts->closed;
}

std::optional<BiStream> Connection::try_open_bi_now() const {
  std::optional<std::int64_t> id;
  if (!handle_->impl->ep->serial.context().try_run([&] { id = handle_->impl->open_now(); }) ||
      !id) {
    return std::nullopt;
  }
  return BiStream{SendStream(handle_, *id), RecvStream(handle_, *id)};
}

Task<std::expected<BiStream, std::string>> Connection::open_bi() const {
  auto handle = handle_;
  auto op = std::make_shared<detail::StreamOp>();
  detail::on_serial(handle->impl->ep->serial, op,
                    [conn = handle->impl](auto op) { conn->start_open(op); });
  co_await op->wake->wait();
  if (!op->error.empty()) co_return std::unexpected(op->error);
  co_return BiStream{SendStream(handle, op->id), RecvStream(handle, op->id)};
}

Task<std::expected<BiStream, std::string>> Connection::accept_bi() const {
  auto handle = handle_;
  auto op = std::make_shared<detail::StreamOp>();
  detail::on_serial(handle->impl->ep->serial, op,
                    [conn = handle->impl](auto op) { conn->start_accept(op); });
  co_await op->wake->wait();
  if (!op->error.empty()) co_return std::unexpected(op->error);
  co_return BiStream{SendStream(handle, op->id), RecvStream(handle, op->id)};
}

void Connection::close(std::uint64_t code, std::string_view reason) const {
  asio::post(handle_->impl->ep->serial, [conn = handle_->impl, code, reason = std::string(reason)] {
    conn->close(code, reason);
  });
}

Task<CloseInfo> Connection::closed() const {
  auto handle = handle_;
  auto op = std::make_shared<detail::CloseOp>();
  detail::on_serial(handle->impl->ep->serial, op,
                    [conn = handle->impl](auto op) { conn->start_closed_wait(op); });
  co_await op->wake->wait();
  std::lock_guard lock(handle->impl->facts->mutex);
  co_return handle->impl->facts->closed.value_or(CloseInfo{});
}

// --- streams ---

SendStream::~SendStream() {
  if (!conn_) return;
  asio::post(conn_->impl->ep->serial, [conn = conn_->impl, id = id_, done = done_] {
    if (!done) {
      auto op = std::make_shared<detail::WriteOp>();
      op->finish = true;
      conn->start_write(id, op);
    }
    conn->release_half(id);
  });
}

Task<std::expected<void, std::string>> SendStream::write_all(std::span<const std::uint8_t> data) {
  const std::span<const std::uint8_t> pieces[] = {data};
  co_return co_await write_all(std::span<const std::span<const std::uint8_t>>(pieces));
}

Task<std::expected<void, std::string>> SendStream::write_all(
    std::span<const std::span<const std::uint8_t>> pieces, std::function<void(std::size_t)> taken) {
  auto conn = conn_;
  const auto id = id_;
  std::vector<std::span<const std::uint8_t>> left(pieces.begin(), pieces.end());
  std::size_t first = 0;  // the first piece not queued in full
  std::size_t queued = 0;
  for (;;) {
    while (first < left.size() && left[first].empty()) ++first;
    if (first == left.size()) break;
    auto op = std::make_shared<detail::WriteOp>();
    op->pieces = std::span(left).subspan(first);
    detail::on_serial(conn->impl->ep->serial, op,
                      [c = conn->impl, id](auto op) { c->start_write(id, op); });
    co_await op->wake->wait();
    if (!op->error.empty()) co_return std::unexpected(op->error);
    queued += op->taken;
    for (std::size_t n = op->taken; n > 0;) {
      const std::size_t k = std::min(n, left[first].size());
      left[first] = left[first].subspan(k);
      n -= k;
      if (left[first].empty()) ++first;
    }
    if (taken) taken(queued);
  }
  co_return std::expected<void, std::string>{};
}

std::optional<std::expected<void, std::string>> SendStream::try_write_now(
    std::span<const std::uint8_t> data, bool finish) {
  const auto& conn = conn_->impl;
  std::optional<std::expected<void, std::string>> outcome;
  if (!conn->ep->serial.context().try_run([&] { outcome = conn->write_now(id_, data, finish); })) {
    return std::nullopt;
  }
  if (outcome && *outcome && finish) done_ = true;
  return outcome;
}

Task<std::expected<void, std::string>> SendStream::finish() {
  auto conn = conn_;
  const auto id = id_;
  auto op = std::make_shared<detail::WriteOp>();
  op->finish = true;
  detail::on_serial(conn->impl->ep->serial, op,
                    [c = conn->impl, id](auto op) { c->start_write(id, op); });
  co_await op->wake->wait();
  if (!op->error.empty()) co_return std::unexpected(op->error);
  done_ = true;
  co_return std::expected<void, std::string>{};
}

void SendStream::reset(std::uint64_t code) {
  done_ = true;
  asio::post(conn_->impl->ep->serial,
             [c = conn_->impl, id = id_, code] { c->reset_sending(id, code); });
}

RecvStream::~RecvStream() {
  if (!conn_) return;
  asio::post(conn_->impl->ep->serial, [conn = conn_->impl, id = id_, done = done_] {
    if (!done) conn->stop_reading(id, 0);
    conn->release_half(id);
  });
}

Task<void> RecvStream::run_read(std::shared_ptr<detail::ReadOp> op) {
  auto conn = conn_;
  const auto id = id_;
  detail::on_serial(conn->impl->ep->serial, op,
                    [c = conn->impl, id](auto op) { c->start_read(id, op); });
  co_await op->wake->wait();
  if (!op->outcome.error && op->outcome.size == 0 && op->outcome.fin) done_ = true;
}

Task<std::expected<std::optional<std::vector<std::uint8_t>>, std::string>> RecvStream::read_chunk(
    std::size_t max) {
  using Result = std::expected<std::optional<std::vector<std::uint8_t>>, std::string>;
  auto op = std::make_shared<detail::ReadOp>();
  op->max = max == 0 ? 1 : max;
  co_await run_read(op);
  if (op->outcome.error) co_return Result(std::unexpect, *op->outcome.error);
  if (op->outcome.fin) co_return Result(std::nullopt);
  co_return Result(std::move(op->data));
}

Task<std::expected<std::optional<std::size_t>, std::string>> RecvStream::read_into(
    std::span<std::uint8_t> out) {
  const std::span<std::uint8_t> outs[] = {out};
  co_return co_await read_into(std::span<const std::span<std::uint8_t>>(outs));
}

Task<std::expected<std::optional<std::size_t>, std::string>> RecvStream::read_into(
    std::span<const std::span<std::uint8_t>> outs) {
  using Result = std::expected<std::optional<std::size_t>, std::string>;
  if (outs.empty() || outs.front().empty()) {
    co_return Result(std::unexpect, "read into an empty buffer");
  }
  auto op = std::make_shared<detail::ReadOp>();
  op->into = outs;
  co_await run_read(op);
  if (op->handed.size > 0) {
    op->handed.copy_to(outs);
    op->handed.clear();
  }
  if (op->outcome.error) co_return Result(std::unexpect, *op->outcome.error);
  if (op->outcome.fin) co_return Result(std::nullopt);
  co_return Result(op->outcome.size);
}

Task<std::expected<void, std::string>> RecvStream::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto got = co_await read_into(out);
    if (!got) co_return std::unexpected(got.error());
    if (!*got) co_return std::unexpected("finished early");
    out = out.subspan(**got);
  }
  co_return std::expected<void, std::string>{};
}

Task<std::expected<std::vector<std::uint8_t>, std::string>> RecvStream::read_to_end(
    std::size_t limit) {
  std::vector<std::uint8_t> all;
  for (;;) {
    auto chunk = co_await read_chunk(limit - all.size() + 1);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return all;
    if (all.size() + (*chunk)->size() > limit) co_return std::unexpected("stream too long");
    all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

void RecvStream::stop(std::uint64_t code) {
  done_ = true;
  stopper()(code);
}

std::function<void(std::uint64_t)> RecvStream::stopper() const {
  // A stopper may outlive the connection by long (a finished stream's log keeps it); it must not
  // keep the connection's state alive, and a connection that is gone has nothing to stop.
  return [weak = std::weak_ptr<detail::ConnImpl>(conn_->impl), id = id_](std::uint64_t code) {
    auto c = weak.lock();
    if (!c) return;
    asio::post(c->ep->serial, [c, id, code] { c->stop_reading(id, code); });
  };
}

}  // namespace yav::quic
