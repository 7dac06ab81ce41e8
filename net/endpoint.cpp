/*
 * Wraps the QUIC endpoint for the node: fills in its configuration, binds it, dials, accepts, and
 * turns endpoint ids into key types. Failures to bind or connect come back as an EndpointError
 * inside std::expected, while conditions the code takes as impossible end in invariant_violation.
 * Dialing and accepting work on a copy of the endpoint handle held by the coroutine.
 */
#include "net/endpoint.hpp"

#include <asio/this_coro.hpp>
#include <chrono>

#include "base/invariant.hpp"

namespace yav::net {

std::string EndpointError::display() const {
  return (kind == Kind::Bind ? "endpoint bind failed: " : "connect failed: ") + text;
}

quic::TransportConfig transport_config() {
  quic::TransportConfig config;
  config.keep_alive_interval = std::chrono::seconds(15);
  // The setter reports whether it took the value, so a refusal stops here instead of being
  // ignored. The 15 s keep-alive fits four times into the 60 s, so an idle but healthy connection
  // sends traffic well before it would time out.
  if (!config.set_max_idle_timeout(std::chrono::seconds(60))) {
    base::invariant_violation("60s is a valid QUIC idle timeout");
  }
  return config;
}

quic::Task<std::expected<Endpoint, EndpointError>> bind_endpoint(
    const proto::Identity& identity, RelayChoice relay, bool no_mdns,
    std::vector<std::string> alpns, BindConfig bind, std::function<bool()> wants_address_proof) {
  quic::EndpointConfig config;
  // The secret is taken out of the borrowed identity before the first await.
  config.secret_key = proto::secret_key_bytes(identity);
  config.alpns = std::move(alpns);
  config.transport = transport_config();
  config.bind = bind;
  config.relay = std::move(relay);
  config.no_mdns = no_mdns;
  config.wants_address_proof = std::move(wants_address_proof);
  auto ex = co_await asio::this_coro::executor;
  auto bound = Endpoint::bind(ex, std::move(config));
  if (!bound) co_return std::unexpected(EndpointError{EndpointError::Kind::Bind, bound.error()});
  co_return std::move(*bound);
}

quic::Task<std::expected<QuicConnection, EndpointError>> connect_with_alpn(const Endpoint& endpoint,
                                                                           EndpointAddr addr,
                                                                           std::string alpn) {
  // The copy lives in the coroutine frame across the await, so the caller's reference need only
  // last until this line has run.
  Endpoint ep = endpoint;
  auto attempt = ep.connect(std::move(addr), std::move(alpn));
  auto conn = co_await std::move(attempt);
  if (!conn) {
    co_return std::unexpected(EndpointError{EndpointError::Kind::Connect,
                                            std::move(conn.error().text),
                                            std::move(conn.error().refusals)});
  }
  co_return std::move(*conn);
}

quic::Task<std::expected<QuicConnection, EndpointError>> dial_net(const Endpoint& endpoint,
                                                                  EndpointAddr addr) {
  auto attempt = connect_with_alpn(endpoint, std::move(addr), std::string(kNetAlpn));
  co_return co_await std::move(attempt);
}

quic::Task<std::optional<IncomingConnection>> accept_incoming(const Endpoint& endpoint) {
  Endpoint ep = endpoint;
  auto next = ep.accept();
  co_return co_await std::move(next);
}

proto::PublicKey endpoint_public_key(const Endpoint& endpoint) {
  const quic::NodeId id = endpoint.id();
  auto key = proto::public_key_from_bytes(id);
  if (!key) base::invariant_violation("an endpoint id is always a valid Ed25519 public key");
  return *key;
}

std::string endpoint_id_hex(const Endpoint& endpoint) {
  return proto::public_key_hex(endpoint_public_key(endpoint));
}

EndpointAddr endpoint_addr(const Endpoint& endpoint) { return endpoint.addr(); }

EndpointAddr remote_endpoint_addr(const QuicConnection& conn) {
  EndpointAddr addr;
  addr.node_id = conn.remote_id();
  for (const auto& path : conn.paths()) {
    // A closed path no longer reaches the peer, so its address is left out.
    if (!path.closed) addr.direct_addresses.push_back(path.remote);
  }
  return addr;
}

Endpoint clone_endpoint_handle(const Endpoint& endpoint) { return endpoint; }

}  // namespace yav::net
