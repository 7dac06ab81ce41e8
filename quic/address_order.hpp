#pragma once

// Which of an endpoint's addresses come first: in what it publishes, and in what a dialer tries.
// Pure functions over addresses, so the orders can be checked without a network.

#include <span>
#include <vector>

#include "quic/endpoint_addr.hpp"

namespace yav::quic {

// The order an endpoint publishes its own addresses in: the ones a remote peer can use first,
// loopback last; within each, IPv4 before IPv6, then by address and port. Stable across calls,
// so the published address does not change while the interfaces do not.
void sort_for_publishing(std::vector<SocketAddr>& addrs);

// What the dialer of a target knows about its own side.
struct DialerView {
  bool has_v4 = false;  // a local IPv4 socket exists
  bool has_v6 = false;  // a local IPv6 socket exists
  // The addresses of this host's interfaces (ports ignored): a target that publishes one of them
  // runs on this host, where loopback is the shortest way.
  std::span<const SocketAddr> own_addresses;
};

// The target's direct addresses in the order to try them: only those of a family with a local
// socket; non-loopback before loopback, unless the target runs on this host; the families
// alternating (starting with the family the target listed first), so one unreachable family
// delays the other by a single step. The target's own order is kept otherwise.
std::vector<SocketAddr> dial_order(std::span<const SocketAddr> targets, const DialerView& view);

}  // namespace yav::quic
