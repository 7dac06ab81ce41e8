#pragma once

// The layer between the node and its QUIC endpoint: bind, connect with a protocol identifier,
// accept, the id conversions and the one error type with its fixed texts. Binding, connecting
// and accepting run on the net host's runtime; the conversions are plain functions.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/identity.hpp"
#include "quic/endpoint.hpp"

namespace yav::net {

using quic::BindConfig;
using quic::BindMode;
using quic::Endpoint;
using quic::EndpointAddr;
using quic::RelayChoice;
using quic::RelayMap;
using QuicConnection = quic::Connection;
using IncomingConnection = quic::Incoming;

inline constexpr std::string_view kNetAlpn = "yav-core/net/0";

struct EndpointError {
  enum class Kind { Bind, Connect };
  Kind kind = Kind::Connect;
  std::string text;  // the endpoint's own text
  // The addresses of a Connect that refused the attempt outright, with their reasons.
  std::vector<quic::ConnectError::Refusal> refusals;

  // "endpoint bind failed: {}" or "connect failed: {}".
  [[nodiscard]] std::string display() const;
  bool operator==(const EndpointError&) const = default;
};

// The endpoint library's default transport settings with a 15 s keep-alive and a 60 s idle
// time-out.
[[nodiscard]] quic::TransportConfig transport_config();

// Binds an endpoint keyed by `identity` (its secret is borrowed) offering `alpns` in order.
// Returns as soon as the sockets are bound. While `wants_address_proof` answers true, a new
// attempt must first prove its source address (see quic::EndpointConfig).
quic::Task<std::expected<Endpoint, EndpointError>> bind_endpoint(
    const proto::Identity& identity, RelayChoice relay, bool no_mdns,
    std::vector<std::string> alpns, BindConfig bind,
    std::function<bool()> wants_address_proof = {});

// Connects with one protocol identifier; no time limit of its own (callers bound it).
quic::Task<std::expected<QuicConnection, EndpointError>> connect_with_alpn(const Endpoint& endpoint,
                                                                           EndpointAddr addr,
                                                                           std::string alpn);
// connect_with_alpn with "yav-core/net/0".
quic::Task<std::expected<QuicConnection, EndpointError>> dial_net(const Endpoint& endpoint,
                                                                  EndpointAddr addr);

// The next incoming attempt before any handshake work, or none once the endpoint is closed.
quic::Task<std::optional<IncomingConnection>> accept_incoming(const Endpoint& endpoint);

// The endpoint id as a public key; an id that is not one stops the thread (it cannot happen).
[[nodiscard]] proto::PublicKey endpoint_public_key(const Endpoint& endpoint);
// 64 lowercase hex digits of that key: for the main endpoint, the node id.
[[nodiscard]] std::string endpoint_id_hex(const Endpoint& endpoint);
[[nodiscard]] EndpointAddr endpoint_addr(const Endpoint& endpoint);
// The peer's id with the remote address of each open path, in path order; the id alone when no
// path is open.
[[nodiscard]] EndpointAddr remote_endpoint_addr(const QuicConnection& conn);
[[nodiscard]] Endpoint clone_endpoint_handle(const Endpoint& endpoint);

}  // namespace yav::net
