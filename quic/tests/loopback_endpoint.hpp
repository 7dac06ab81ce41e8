#pragma once

// An endpoint for tests that reaches only this machine: a fresh key, loopback sockets, no relays
// and no address lookup, speaking one protocol identifier.

#include <sodium.h>

#include <stdexcept>
#include <string>

#include "quic/endpoint.hpp"
#include "quic/runtime.hpp"

namespace yav::quic::testing {

// Throws when the bind fails, so a fixture cannot go on with no endpoint.
inline Endpoint bind_loopback(Runtime& rt, std::string alpn) {
  EndpointConfig cfg;
  randombytes_buf(cfg.secret_key.data(), cfg.secret_key.size());
  cfg.alpns = {std::move(alpn)};
  cfg.bind.mode = BindMode::Loopback;
  cfg.relay.kind = RelayChoice::Kind::Disabled;
  cfg.no_mdns = true;
  auto endpoint = Endpoint::bind(rt.executor(), cfg);
  if (!endpoint) throw std::runtime_error(endpoint.error());
  return std::move(*endpoint);
}

}  // namespace yav::quic::testing
