#pragma once

// Datagrams the network sent back as undeliverable (ICMP "unreachable"), read from a UDP
// socket's error queue (private to quic/). A dial learns from them at once that an address has
// no one behind it, instead of waiting for a handshake that cannot come.

#include <string>
#include <vector>

#include "quic/endpoint_addr.hpp"

namespace yav::quic::detail {

// Asks the kernel to keep such reports for the socket (IP_RECVERR / IPV6_RECVERR).
void enable_error_queue(int fd, bool v6);

struct Unreachable {
  SocketAddr to;     // where the datagram was going
  std::string text;  // for example "unreachable: Connection refused"
};

// Empties the socket's error queue and gives the unreachable reports in it; reports of other
// kinds (a path MTU smaller than a datagram, errors of this host) are dropped.
std::vector<Unreachable> drain_error_queue(int fd);

}  // namespace yav::quic::detail
