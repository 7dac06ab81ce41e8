// The endpoint's state on the serial executor: its sockets and their readers, the routing of
// datagrams to connections, incoming attempts, and the close of it all.

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sodium.h>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/redirect_error.hpp>
#include <cerrno>
#include <cstring>

#include "quic/address_order.hpp"
#include "quic/endpoint_impl.hpp"

namespace yav::quic::detail {

namespace {

// Receive batches a socket's reader takes at one wake-up before it waits on the socket again.
constexpr int kReceiveBatchesPerTurn = 8;
constexpr int kSocketBufferBytes = 8 << 20;  // so a full-speed stream is not throttled here
// A peer refused past the incoming queue is told why: the endpoint is there and busy, not gone.
constexpr std::string_view kBusyRefusal = "busy: too many connection attempts at once";
// One still queued when the endpoint closes is told so, rather than left to guess the node is gone.
constexpr std::string_view kShutdownRefusal = "shutting down";
// A client that came back after a Retry too late, or with a token of another endpoint.
constexpr std::string_view kInvalidTokenRefusal = "address proof expired or not from this node";

std::string errno_text(const std::string& what, int code) {
  return what + ": " + std::strerror(code);
}

}  // namespace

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
  std::optional<ngtcp2_cid> original_dcid;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    original_dcid = proven_original_dcid(hd, remote);
    if (!original_dcid) {
      // A client follows one Retry only: one whose token is stale or not ours is told so.
      send_refusal(*socket, remote, hd, NGTCP2_INVALID_TOKEN, kInvalidTokenRefusal);
      return;
    }
  } else if (config.wants_address_proof && config.wants_address_proof()) {
    // Before the queue: an attempt asked to prove its address holds no place in it.
    send_retry(*socket, remote, hd);
    return;
  }
  auto in = std::make_shared<IncomingImpl>();
  in->packet.assign(data.begin(), data.end());
  in->remote = remote;
  in->socket = socket;
  in->dcid = dcid;
  in->original_dcid = original_dcid;
  if (incoming.size() >= config.max_pending_incoming) {
    refuse(*in, kBusyRefusal);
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
                               config.alpns, hd, in->original_dcid, now_ns());
  if (!core) return fail(core.error());
  auto conn = std::make_shared<ConnImpl>(shared_from_this(), std::move(*core), in->socket);
  conns.insert(conn);
  route(*conn);
  conn->on_datagram(in->packet);
  conn->start_handshake_wait(std::move(op));
}

void EndpointImpl::refuse(const IncomingImpl& in, std::string_view reason) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, in.packet.data(), in.packet.size()) != 0) return;
  send_refusal(*in.socket, in.remote, hd, NGTCP2_CONNECTION_REFUSED, reason);
}

void EndpointImpl::retry(const IncomingImpl& in) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, in.packet.data(), in.packet.size()) != 0) return;
  send_retry(*in.socket, in.remote, hd);
}

std::optional<ngtcp2_cid> EndpointImpl::proven_original_dcid(const ngtcp2_pkt_hd& hd,
                                                             const SocketAddr& remote) {
  sockaddr_storage from{};
  const socklen_t len = remote.to_sockaddr(from);
  ngtcp2_cid original;
  const auto lifetime = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(kRetryTokenLifetime).count());
  if (ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, token_secret.data(),
                                       token_secret.size(), hd.version,
                                       reinterpret_cast<const ngtcp2_sockaddr*>(&from), len,
                                       &hd.dcid, lifetime, now_ns()) != 0) {
    return std::nullopt;
  }
  return original;
}

void EndpointImpl::send_retry(Socket& socket, const SocketAddr& remote, const ngtcp2_pkt_hd& hd) {
  if (sockets_closed) return;
  // The client sends to this id from now on; the token binds it, the client's address and the
  // id it first sent to, so the attempt that comes back needs nothing kept here.
  ngtcp2_cid retry_scid;
  retry_scid.datalen = NGTCP2_MAX_CIDLEN;
  randombytes_buf(retry_scid.data, retry_scid.datalen);
  sockaddr_storage to{};
  const socklen_t len = remote.to_sockaddr(to);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  const auto token_len = ngtcp2_crypto_generate_retry_token(
      token, token_secret.data(), token_secret.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(&to), len, &retry_scid, &hd.dcid, now_ns());
  if (token_len < 0) return;
  std::uint8_t buf[kMaxNetworkPayload];
  const auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &retry_scid,
                                           &hd.dcid, token, static_cast<std::size_t>(token_len));
  if (n <= 0) return;
  (void)::sendto(socket.sock.native_handle(), buf, static_cast<std::size_t>(n),
                 MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), len);
}

void EndpointImpl::send_refusal(Socket& socket, const SocketAddr& remote, const ngtcp2_pkt_hd& hd,
                                std::uint64_t code, std::string_view reason) {
  if (sockets_closed) return;
  std::uint8_t buf[kMaxNetworkPayload];
  auto n = ngtcp2_crypto_write_connection_close(
      buf, sizeof buf, hd.version, &hd.scid, &hd.dcid, code,
      reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  if (n <= 0) return;
  sockaddr_storage to{};
  socklen_t len = remote.to_sockaddr(to);
  (void)::sendto(socket.sock.native_handle(), buf, static_cast<std::size_t>(n),
                 MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), len);
}

void EndpointImpl::stop_accepting() {
  accepting = false;
  published.reset();
  for (auto& op : accept_waiters) op->wake->claim_and_fire();
  accept_waiters.clear();
  for (auto& in : incoming) refuse(*in, kShutdownRefusal);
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

}  // namespace yav::quic::detail
