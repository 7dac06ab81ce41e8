#pragma once

// What both scenarios share: starting a complete node (net host, broker and its accept thread)
// inside this process, unique socket names, connecting a brain with retries, waiting for a
// transfer stream to show up at a broker, and the test payload.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "broker/broker.hpp"
#include "nethost/quic_net_host.hpp"
#include "scenarios/support.hpp"
#include "xfer/brain.hpp"

namespace yav::scenarios {

// The node's net-host configuration: relays off, a fresh identity, loopback only, no
// local-network lookup, no membership.
[[nodiscard]] nethost::NetHostConfig test_net_config();

// Starts a node listening on `socket_name` with its effect journal in `node_folder` (created
// when missing). The node runs until the process ends. Stops with "net host start" or
// "bind broker".
std::shared_ptr<broker::Broker> start_node(const std::string& socket_name,
                                           const std::filesystem::path& node_folder);

// "yav-daemon-d5c-<pid>-<n>.sock", n counting from 0 across the whole process.
[[nodiscard]] std::string unique_sock_name();

// Up to 300 attempts 10 ms apart; stops with "brain could not connect".
xfer::BrainClient connect_brain_retrying(const std::string& socket_name);

struct FoundStream {
  std::uint64_t stream_id = 0;
  std::string remote_id_hex;
};

// The first stream of the broker's list whose id is not in `seen`, asked up to 400 times 5 ms
// apart; stops with "net-streams" or "transfer stream never appeared at the target's broker".
FoundStream wait_for_new_stream(xfer::BrainClient& brain, const std::vector<std::uint64_t>& seen);
FoundStream wait_for_first_stream(xfer::BrainClient& brain);

// What both scenarios start with: a new temporary folder, A's socket name then B's, and node A
// started in the folder "a", then node B in "b". The folder goes last when this is dropped.
struct TwoNodes {
  TwoNodes();
  TempDir tempdir;
  std::string a_sock;
  std::string b_sock;
  std::shared_ptr<broker::Broker> a;
  std::shared_ptr<broker::Broker> b;

  const std::filesystem::path& dir() const { return tempdir.path(); }
};

inline constexpr std::size_t kPayloadLen = 150'000;
// kPayloadLen bytes; byte i is i mod 251.
[[nodiscard]] std::vector<std::uint8_t> make_payload();

}  // namespace yav::scenarios
