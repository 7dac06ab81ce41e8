#pragma once

#include <cstdint>
#include <string>

namespace yav::quic {

// Why a connection ended, as the endpoint reports it.
struct CloseInfo {
  enum class Kind {
    local,             // closed by this side
    peer_application,  // the peer closed it with an application code and reason
    peer_transport,    // the peer aborted it (a transport or handshake error)
    timed_out,         // the idle time-out elapsed
    handshake_failed,  // this side refused the handshake (key, protocol)
    transport_error,   // this side hit a protocol error
    endpoint_closed,
  };
  Kind kind = Kind::local;
  std::uint64_t code = 0;
  std::string reason;
  // One line for people, e.g. "closed by peer: 1 (pairing busy)"; the reason made printable.
  std::string text() const;
};

}  // namespace yav::quic
