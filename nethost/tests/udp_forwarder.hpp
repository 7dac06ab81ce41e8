#pragma once

// The net host's tests reach the forwarder under their own testing namespace.

#include <gtest/gtest.h>

#include "net/endpoint.hpp"
#include "nethost/quic_net_host.hpp"
#include "quic/endpoint_addr.hpp"
#include "quic/tests/udp_forwarder.hpp"

namespace yav::nethost::testing {

using quic::testing::UdpForwarder;

// The host's IPv4 loopback address, which lanes forward to.
inline quic::SocketAddr v4_of(const QuicNetHost& host) {
  for (const auto& at : net::endpoint_addr(host.endpoint()).direct_addresses) {
    if (!at.v6) return at;
  }
  ADD_FAILURE() << "the host has no IPv4 address";
  return {};
}

}  // namespace yav::nethost::testing
