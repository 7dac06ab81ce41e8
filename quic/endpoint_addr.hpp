#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yav::quic {

// An endpoint id: the 32 bytes of the endpoint's Ed25519 public key.
using NodeId = std::array<std::uint8_t, 32>;

std::string node_id_hex(const NodeId& id);
[[nodiscard]] std::optional<NodeId> node_id_from_hex(std::string_view text);

// An IPv4 or IPv6 socket address. Ordered: every IPv4 address before every IPv6 one, then by
// address bytes, then by port.
struct SocketAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;

  static SocketAddr v4_loopback(std::uint16_t port);
  static SocketAddr v6_loopback(std::uint16_t port);
  static SocketAddr v4_any(std::uint16_t port);
  static SocketAddr v6_any(std::uint16_t port);
  static SocketAddr from_sockaddr(const sockaddr* sa);
  // "127.0.0.1:40000" or "[::1]:40001".
  [[nodiscard]] static std::optional<SocketAddr> parse(std::string_view text);

  std::string to_string() const;
  // Fills `out`; returns the length to pass to the socket calls.
  socklen_t to_sockaddr(sockaddr_storage& out) const;
  bool is_unspecified() const;
  // 127.0.0.0/8 or ::1: traffic that never leaves this host.
  bool is_loopback() const;

  auto operator<=>(const SocketAddr& other) const {
    return std::tie(v6, ip, port) <=> std::tie(other.v6, other.ip, other.port);
  }
  bool operator==(const SocketAddr& other) const {
    return v6 == other.v6 && ip == other.ip && port == other.port;
  }
};

// Where an endpoint can be reached: its id, a relay (never dialed here: no relays are built)
// and its direct addresses without repeats, in the order the endpoint published them (the ones
// to try first, first).
struct EndpointAddr {
  NodeId node_id{};
  std::optional<std::string> relay_url;
  std::vector<SocketAddr> direct_addresses;

  // Appends `addr` unless it is listed already.
  void add_direct(const SocketAddr& addr);
  bool operator==(const EndpointAddr&) const = default;
};

// {"node_id":"<64 hex>","relay_url":null,"direct_addresses":["127.0.0.1:40000","[::1]:40001"]}
nlohmann::ordered_json endpoint_addr_to_json(const EndpointAddr& addr);
// The inverse; the error text says what was wrong. Unknown fields are ignored.
[[nodiscard]] std::expected<EndpointAddr, std::string> endpoint_addr_from_json(
    const nlohmann::json& value);
[[nodiscard]] std::expected<EndpointAddr, std::string> endpoint_addr_from_json(
    const nlohmann::ordered_json& value);

}  // namespace yav::quic
