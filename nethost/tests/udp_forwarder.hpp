#pragma once

// The net host's tests reach the forwarder under their own testing namespace.

#include "quic/tests/udp_forwarder.hpp"

namespace yav::nethost::testing {
using quic::testing::UdpForwarder;
}  // namespace yav::nethost::testing
