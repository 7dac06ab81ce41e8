#pragma once

// First packets of new clients, made without a network: what one datagram of a stranger, sent
// in any address's name, looks like to the endpoint that receives it. Each opens a real
// handshake (its own ids and TLS hello), sized as on a network path (1200 bytes).

#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quic/conn_core.hpp"

namespace yav::quic::testing {

inline std::vector<std::vector<std::uint8_t>> client_first_packets(std::size_t count,
                                                                   const std::string& alpn) {
  std::vector<std::vector<std::uint8_t>> out;
  detail::KeyBytes secret{};
  randombytes_buf(secret.data(), secret.size());
  auto identity = detail::TlsIdentity::create(secret);
  if (!identity) return out;
  TransportConfig config;
  // Documentation addresses: never a local route, so the packet is as small as a network's.
  const detail::Path path{*SocketAddr::parse("192.0.2.1:4433"),
                          *SocketAddr::parse("192.0.2.2:4433")};
  auto pool = std::make_shared<detail::BlockPool>();
  std::vector<std::uint8_t> buf(detail::kMaxDatagramPayload);
  for (std::size_t i = 0; i < count; ++i) {
    const auto now =
        static_cast<detail::Tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
    auto client = detail::ConnCore::client(*identity, config, path, pool, NodeId{}, alpn, now);
    if (!client) break;
    std::vector<std::size_t> sizes;
    (*client)->write_packets(buf, 1, sizes, now);
    if (sizes.empty()) break;
    out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(sizes.front()));
  }
  return out;
}

}  // namespace yav::quic::testing
