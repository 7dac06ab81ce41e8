/*
 * Brings up nodes and brain clients for the scenarios and supplies their test data. A node is
 * started under a socket name, and brains then reach it by that same name. Work that finishes in
 * the background, such as a broker starting to accept or a stream arriving, is awaited by polling
 * with a fixed number of tries, so a scenario stops with a message instead of hanging on it.
 */
#include "scenarios/node.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "daemon/instance.hpp"
#include "scenarios/stop.hpp"

namespace yav::scenarios {

namespace {

// Atomic, so that calls from different threads still draw different numbers.
std::atomic<std::uint32_t> socket_name_counter{0};

}  // namespace

nethost::NetHostConfig test_net_config() { return nethost::loopback_net_config(); }

std::shared_ptr<broker::Broker> start_node(const std::string& socket_name,
                                           const std::filesystem::path& node_folder) {
  auto started =
      daemon::start_instance(test_net_config(), socket_name, node_folder / "effects.log");
  if (!started) {
    // Only two labels exist: a failure at any step other than the net host start is reported as
    // "bind broker".
    const bool net = started.error().step == daemon::InstanceStartError::Step::net_host_start;
    stop(std::string(net ? "net host start" : "bind broker") + ": " + started.error().error.text);
  }
  return std::move(started->broker);
}

// Members are initialised in the order the struct declares them, so the folder and both socket
// names exist before the nodes that use them. Moving `a` or `b` above them there would start a
// node from unbuilt members.
TwoNodes::TwoNodes()
    : a_sock(unique_sock_name()),
      b_sock(unique_sock_name()),
      a(start_node(a_sock, tempdir.path() / "a")),
      b(start_node(b_sock, tempdir.path() / "b")) {}

std::string unique_sock_name() {
  const std::uint32_t n = socket_name_counter.fetch_add(1);
  return "yav-daemon-d5c-" + std::to_string(static_cast<std::uint32_t>(::getpid())) + "-" +
         std::to_string(n) + ".sock";
}

xfer::BrainClient connect_brain_retrying(const std::string& socket_name) {
  // The sleeps add up to about 3 seconds (300 times 10 ms) before giving up.
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (auto brain = xfer::brain_connect(socket_name, 1)) return std::move(*brain);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop("brain could not connect");
}

FoundStream wait_for_new_stream(xfer::BrainClient& brain, const std::vector<std::uint64_t>& seen) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    const auto streams = step("net-streams", brain.request_net_streams());
    for (const auto& info : streams) {
      // With an empty `seen`, the first stream listed is taken.
      if (std::find(seen.begin(), seen.end(), info.stream_id) == seen.end()) {
        return FoundStream{info.stream_id, info.remote_id_hex};
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop("transfer stream never appeared at the target's broker");
}

FoundStream wait_for_first_stream(xfer::BrainClient& brain) {
  return wait_for_new_stream(brain, {});
}

std::vector<std::uint8_t> make_payload() {
  std::vector<std::uint8_t> payload(kPayloadLen);
  // The remainder fits in a byte, and the pattern does not line up with power-of-two blocks: byte
  // 251 is 0 again, while byte 256 is 5. Data shifted by such a block would therefore compare
  // unequal.
  for (std::uint32_t i = 0; i < kPayloadLen; ++i) payload[i] = static_cast<std::uint8_t>(i % 251);
  return payload;
}

}  // namespace yav::scenarios
