#pragma once

// One daemon instance, started the way the daemon runs: its net host is started, moved into a
// broker bound on the instance's socket with its effect journal, and the broker's accept loop runs
// on a detached thread of its own. There is no shutdown: the accept thread holds the broker and
// the broker owns the net host, so an instance lives until the process ends.

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/io_error.hpp"
#include "broker/broker.hpp"
#include "nethost/quic_net_host.hpp"

namespace yav::daemon {

struct Instance {
  std::shared_ptr<broker::Broker> broker;
  nethost::QuicNetHost* net = nullptr;  // owned by the broker, and as long-lived
};

struct InstanceStartError {
  enum class Step { net_host_start, bind_broker };
  Step step = Step::net_host_start;
  base::IoError error;
};

// Starts the net host with `config`, then binds the broker on `socket_name` with the journal at
// `journal_path` (its folder made when missing), then starts the accept loop. Fails with the step
// that failed and its error; a failed bind releases the net host. Blocks until the broker is
// bound, so brains may connect as soon as it returns. Call it from a plain thread; one that cannot
// start the accept thread meets an invariant violation.
[[nodiscard]] std::expected<Instance, InstanceStartError> start_instance(
    nethost::NetHostConfig config, std::string_view socket_name,
    const std::filesystem::path& journal_path);

}  // namespace yav::daemon
