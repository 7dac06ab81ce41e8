// The handles callers hold: the endpoint (bind, accept, dial), an incoming attempt, and a
// connection (its facts, its streams, its close). Each hands its work to the serial executor and
// waits for the answer there.

#include "quic/endpoint.hpp"

#include <sodium.h>

#include "quic/address_order.hpp"
#include "quic/endpoint_impl.hpp"

namespace yav::quic {

using detail::ConnImpl;
using detail::EndpointImpl;

// --- Endpoint ---

std::expected<Endpoint, std::string> Endpoint::bind(Executor ex, EndpointConfig config) {
  // Custom with no map, or with an empty one, passes here and binds like the other kinds.
  if (config.relay.kind == RelayChoice::Kind::Custom && config.relay.custom &&
      !config.relay.custom->urls.empty()) {
    return std::unexpected("relay servers are not supported");
  }
  // Made before any socket is opened, so a rejected key leaves nothing to undo. It must also come
  // before `config` is moved into the endpoint below.
  auto identity = detail::TlsIdentity::create(config.secret_key);
  if (!identity) return std::unexpected(identity.error());
  std::vector<SocketAddr> wanted;
  switch (config.bind.mode) {
    case BindMode::Default:
      // Port 0 is resolved separately for each socket, so the IPv4 and IPv6 ports usually differ.
      // addr() therefore takes each port from the socket's own bound address.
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
  randombytes_buf(impl->token_secret.data(), impl->token_secret.size());
  // Every wanted address must bind. The first failure ends the call with that socket's error, and
  // `impl`, still held only by this function, is released together with the sockets opened before
  // it.
  for (const auto& where : wanted) {
    auto socket = detail::open_socket(ex, where);
    if (!socket) return std::unexpected(socket.error());
    impl->sockets.push_back(std::move(*socket));
  }
  // Registered only after the last step that can return an error, so a failed bind adds no owner
  // to the context.
  asio::use_service<ContextGuard>(asio::query(ex, asio::execution::context)).add_owner(impl);
  // addr() reads the identity and the sockets' bound ports, so the record can be published only
  // once both are in place. stop_accepting() drops it again.
  if (!impl->config.no_mdns) impl->published = LookupRecord::publish(impl->addr());
  // The receive loops call shared_from_this(), which needs `impl` to be owned by a shared_ptr
  // already.
  impl->start_receiving();
  return Endpoint(std::make_shared<detail::EndpointHandle>(impl));
}

NodeId Endpoint::id() const { return handle_->impl->identity->public_key(); }

EndpointAddr Endpoint::addr() const { return handle_->impl->addr(); }

Task<std::optional<Incoming>> Endpoint::accept() const {
  // The copy lives in the coroutine frame, so the endpoint's handle stays alive during the wait
  // even if the caller drops this Endpoint meanwhile.
  auto handle = handle_;
  auto op = std::make_shared<detail::AcceptOp>();
  detail::on_serial(handle->impl->serial, op,
                    [impl = handle->impl](auto op) { impl->start_accept(op); });
  co_await op->wake->wait();
  // start_accept() also wakes the op without an attempt when the endpoint no longer accepts, and
  // stop_accepting() does so for the ops still waiting. An empty `incoming` is how both cases show
  // here.
  if (!op->incoming) co_return std::nullopt;
  co_return std::optional<Incoming>(Incoming(handle, op->incoming));
}

Task<std::expected<Connection, ConnectError>> Endpoint::connect(EndpointAddr addr,
                                                                std::string alpn) const {
  auto handle = handle_;
  auto& impl = handle->impl;
  std::vector<SocketAddr> targets = addr.direct_addresses;
  // Addresses given by the caller win: the lookup runs only when there are none and the endpoint
  // was configured to allow it.
  if (targets.empty() && !impl->config.no_mdns) targets = lookup_addresses(addr.node_id);
  DialerView view;
  // The conditional picks which flag to set, so the view records the address families this
  // endpoint has a socket for.
  for (const auto& s : impl->sockets) (s->local.v6 ? view.has_v6 : view.has_v4) = true;
  const auto own = detail::interface_addresses();
  view.own_addresses = own;
  const auto order = dial_order(targets, view);
  if (order.empty()) {
    // `targets` is the list after the lookup, so the relay is blamed only when no direct address
    // was given or found. With targets present, an empty order means that none of them could be
    // dialed from here.
    if (targets.empty() && addr.relay_url)
      co_return std::unexpected(ConnectError{"relay servers are not supported"});
    co_return std::unexpected(ConnectError{targets.empty()
                                               ? "no address known for " + node_id_hex(addr.node_id)
                                               : "no local socket for the peer's addresses"});
  }
  auto winner = co_await detail::race_attempts(handle, order, addr.node_id, std::move(alpn));
  if (!winner) co_return std::unexpected(winner.error());
  co_return Connection(std::move(*winner));
}

std::size_t Endpoint::live_connections() const {
  // A snapshot taken without a turn on the serial executor: the count may have changed by the time
  // the caller looks at it.
  return handle_->impl->live_conns.load(std::memory_order_relaxed);
}

void Endpoint::close() const {
  // Returns before anything is closed. The task holds its own reference to the endpoint, so it
  // still runs properly if the caller's handle is gone by then.
  asio::post(handle_->impl->serial, [impl = handle_->impl] { impl->close_all(); });
}

// --- Incoming ---

Incoming::~Incoming() { refuse(""); }

// Moving `impl_` into the task is what spends the handle: a second call, or the destructor after
// this one, finds it null and does nothing. The same holds for a moved-from Incoming.
void Incoming::refuse(std::string reason) {
  if (!impl_) return;
  asio::post(ep_->impl->serial,
             [ep = ep_->impl, in = std::move(impl_), reason = std::move(reason)] {
               // accept() leaves `impl_` set, so the destructor posts a refusal after it too.
               // start_incoming() has marked the attempt taken by then, and this test keeps an
               // accepted attempt from being refused.
               if (!in->taken) {
                 in->taken = true;
                 // While the id is pending, on_datagram() ignores further first packets that carry
                 // it. Erasing it lets the client's next try count as a new attempt.
                 ep->pending_dcids.erase(in->dcid);
                 ep->refuse(*in, reason);
               }
             });
}

void Incoming::retry() {
  if (!impl_) return;
  asio::post(ep_->impl->serial, [ep = ep_->impl, in = std::move(impl_)] {
    if (in->taken) return;
    in->taken = true;
    ep->pending_dcids.erase(in->dcid);
    // Set only when the packet carried a token that verified. A first attempt without a token gets
    // the Retry; the one that returns with it and is passed here again is refused.
    if (in->original_dcid) {
      ep->refuse(*in, "address already proven");
    } else {
      ep->retry(*in);
    }
  });
}

// Needs an unspent handle, as does source_proven(): refuse() and retry() take `impl_` away, while
// accept() leaves it.
SocketAddr Incoming::remote_address() const { return impl_->remote; }

bool Incoming::source_proven() const { return impl_->original_dcid.has_value(); }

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
    // Done on the serial executor, where the connection's state lives. There may be no connection
    // yet if the handshake had not got that far.
    asio::post(ep->impl->serial, [op] {
      if (op->conn) op->conn->abandon();
    });
    throw std::system_error(asio::error::operation_aborted);
  }
  // An empty error text means success, and only then is `op->conn` used.
  if (!op->error.empty()) co_return std::unexpected(op->error);
  co_return Connection(std::make_shared<detail::ConnHandle>(op->conn));
}

// --- Connection ---

NodeId Connection::remote_id() const {
  // Read on the calling thread under the facts' own mutex, with no turn on the serial executor.
  // The result is copied before the lock is released.
  std::lock_guard lock(handle_->impl->facts->mutex);
  return handle_->impl->facts->remote_id;
}

std::string Connection::alpn() const {
  std::lock_guard lock(handle_->impl->facts->mutex);
  return handle_->impl->facts->alpn;
}

std::vector<PathInfo> Connection::paths() const {
  std::lock_guard lock(handle_->impl->facts->mutex);
  // A path counts as closed once a close reason is recorded, the same field that close_reason()
  // returns.
  return {PathInfo{handle_->impl->facts->remote, handle_->impl->facts->closed.has_value()}};
}

std::optional<CloseInfo> Connection::close_reason() const {
  std::lock_guard lock(handle_->impl->facts->mutex);
  return handle_->impl->facts->closed;
}

bool Connection::peer_sent_data() const {
  return handle_->impl->facts->peer_sent_data.load(std::memory_order_relaxed);
}

std::optional<BiStream> Connection::try_open_bi_now() const {
  std::optional<std::int64_t> id;
  // Two ways to get nothing: the executor could not run the work now, or it ran and open_now()
  // gave no id. Capturing `id` by reference relies on the work being finished when try_run()
  // returns.
  if (!handle_->impl->ep->serial.context().try_run([&] { id = handle_->impl->open_now(); }) ||
      !id) {
    return std::nullopt;
  }
  // Each half holds the handle, so either one alone keeps the connection from being dropped.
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
  // The text is copied because the caller's view may no longer be valid when the task runs.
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
  // Locked only after the wait, so the mutex is never held across a suspension. If no reason is
  // recorded, the caller gets a default CloseInfo.
  std::lock_guard lock(handle->impl->facts->mutex);
  co_return handle->impl->facts->closed.value_or(CloseInfo{});
}

}  // namespace yav::quic
