/*
 * Converts endpoint ids and socket addresses between their in-memory, text, JSON and kernel forms.
 * Address bytes are kept in network order and ports in host order, so the sockaddr conversions
 * swap the port and copy the address unchanged. Decoding JSON builds on the text parsers: the id
 * goes through node_id_from_hex() and each address through SocketAddr::parse(), then add_direct()
 * drops repeats and keeps the order. Encoding takes the reverse way through node_id_hex() and
 * to_string(). Malformed text yields an empty optional, malformed JSON an error text naming the
 * problem.
 */
#include "quic/endpoint_addr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <tuple>

namespace yav::quic {

std::string node_id_hex(const NodeId& id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : id) {
    // High half first: 0xa5 gives 10 and 5, written "a5".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<NodeId> node_id_from_hex(std::string_view text) {
  // Checked first, so the loop below can index up to 63 without further tests.
  if (text.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    // Both letter cases are read although node_id_hex() writes lower case, so upper-case input
    // does not come back the same. The -1 marks anything that is not a hex digit.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  NodeId id{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "3f" gives 3 << 4 | 15 = 63.
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

SocketAddr SocketAddr::v4_loopback(std::uint16_t port) {
  SocketAddr a;
  // The other bytes start at zero, so these two writes make 127.0.0.1.
  a.ip[0] = 127;
  a.ip[3] = 1;
  a.port = port;
  return a;
}

SocketAddr SocketAddr::v6_loopback(std::uint16_t port) {
  SocketAddr a;
  a.v6 = true;
  a.ip[15] = 1;
  a.port = port;
  return a;
}

SocketAddr SocketAddr::v4_any(std::uint16_t port) {
  // An address left all zero is the wildcard, which is_unspecified() recognises.
  SocketAddr a;
  a.port = port;
  return a;
}

SocketAddr SocketAddr::v6_any(std::uint16_t port) {
  SocketAddr a;
  a.v6 = true;
  a.port = port;
  return a;
}

// `sa` must be IPv4 or IPv6: any family other than AF_INET6 is read as IPv4. interface_addresses()
// filters the others out before calling.
SocketAddr SocketAddr::from_sockaddr(const sockaddr* sa) {
  SocketAddr a;
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.v6 = true;
    std::memcpy(a.ip.data(), &in6->sin6_addr, 16);
    a.port = ntohs(in6->sin6_port);
    a.scope_id = in6->sin6_scope_id;
  } else {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.ip.data(), &in4->sin_addr, 4);
    a.port = ntohs(in4->sin_port);
  }
  return a;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  SocketAddr a;
  std::string host;
  std::string_view port_text;
  // Brackets mark IPv6, whose own colons would hide where the port begins. In "[::1]:40001" the
  // "]:" is at 4, so the host is the 3 characters from 1 and the port starts at 6.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    a.v6 = true;
  } else {
    // An IPv6 address without brackets ends up here too and fails: "::1" splits into host ":" and
    // port "1", and ":" is no IPv4 address.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  // Wider than 16 bits, so 65536 is read whole and turned away by the range test. Comparing `end`
  // with the end of the text rejects trailing characters, as in "80x".
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535 ||
      port_text.empty()) {
    return std::nullopt;
  }
  a.port = static_cast<std::uint16_t>(port);
  if (a.v6) {
    // Only numeric addresses pass; a host name fails, as nothing is resolved here.
    if (inet_pton(AF_INET6, host.c_str(), a.ip.data()) != 1) return std::nullopt;
  } else {
    if (inet_pton(AF_INET, host.c_str(), a.ip.data()) != 1) return std::nullopt;
  }
  return a;
}

// The scope id is not written, so parsing the text again gives zero for it. The two still compare
// equal, because operator== ignores that field.
std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  if (v6) return "[" + std::string(buf) + "]:" + std::to_string(port);
  return std::string(buf) + ":" + std::to_string(port);
}

socklen_t SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  // Clears the padding and the fields not set below, so the kernel sees no leftover bytes.
  std::memset(&out, 0, sizeof out);
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, ip.data(), 16);
    in6->sin6_port = htons(port);
    in6->sin6_scope_id = scope_id;
    return sizeof(sockaddr_in6);
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&out);
  in4->sin_family = AF_INET;
  std::memcpy(&in4->sin_addr, ip.data(), 4);
  in4->sin_port = htons(port);
  return sizeof(sockaddr_in);
}

bool SocketAddr::is_unspecified() const {
  // IPv4 uses only the first 4 bytes. The port plays no part.
  const std::size_t n = v6 ? 16 : 4;
  return std::all_of(ip.begin(), ip.begin() + n, [](auto b) { return b == 0; });
}

bool SocketAddr::is_loopback() const {
  if (!v6) return ip[0] == 127;
  return std::all_of(ip.begin(), ip.begin() + 15, [](auto b) { return b == 0; }) && ip[15] == 1;
}

void EndpointAddr::add_direct(const SocketAddr& addr) {
  // Equality leaves out the scope id, so two addresses that differ only there are repeats and the
  // first one stays.
  if (std::find(direct_addresses.begin(), direct_addresses.end(), addr) != direct_addresses.end()) {
    return;
  }
  direct_addresses.push_back(addr);
}

nlohmann::ordered_json endpoint_addr_to_json(const EndpointAddr& addr) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["node_id"] = node_id_hex(addr.node_id);
  // The key is written even without a relay, as null, which decode() reads back as no relay.
  out["relay_url"] = addr.relay_url ? nlohmann::ordered_json(*addr.relay_url) : nullptr;
  auto direct = nlohmann::ordered_json::array();
  for (const auto& a : addr.direct_addresses) direct.push_back(a.to_string());
  out["direct_addresses"] = std::move(direct);
  return out;
}

namespace {

// A template because json and ordered_json are distinct types; both public overloads share these
// checks.
template <class Json>
std::expected<EndpointAddr, std::string> decode(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type: expected an endpoint address");
  EndpointAddr addr;
  auto id = value.find("node_id");
  if (id == value.end()) return std::unexpected("missing field `node_id`");
  if (!id->is_string()) return std::unexpected("invalid type: node_id, expected a string");
  auto node = node_id_from_hex(id->template get_ref<const std::string&>());
  if (!node) return std::unexpected("invalid node_id: expected 64 hex digits");
  addr.node_id = *node;
  // A missing relay_url and a null one are treated alike; any other non-string is an error.
  if (auto relay = value.find("relay_url"); relay != value.end() && !relay->is_null()) {
    if (!relay->is_string()) return std::unexpected("invalid type: relay_url, expected a string");
    addr.relay_url = relay->template get<std::string>();
  }
  auto direct = value.find("direct_addresses");
  if (direct == value.end()) return std::unexpected("missing field `direct_addresses`");
  if (!direct->is_array()) {
    return std::unexpected("invalid type: direct_addresses, expected a sequence");
  }
  // One bad entry fails the whole address. An empty list is accepted, and connect() may then look
  // the id up instead.
  for (const auto& item : *direct) {
    if (!item.is_string()) return std::unexpected("invalid type: expected a socket address");
    const auto& text = item.template get_ref<const std::string&>();
    auto parsed = SocketAddr::parse(text);
    if (!parsed) return std::unexpected("invalid socket address syntax: " + text);
    addr.add_direct(*parsed);
  }
  return addr;
}

}  // namespace

std::expected<EndpointAddr, std::string> endpoint_addr_from_json(const nlohmann::json& value) {
  return decode(value);
}

std::expected<EndpointAddr, std::string> endpoint_addr_from_json(
    const nlohmann::ordered_json& value) {
  return decode(value);
}

}  // namespace yav::quic
