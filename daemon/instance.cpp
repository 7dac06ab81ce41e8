/*
 * Brings up the net host, then a broker that takes it over, then the broker's accept loop on a
 * detached thread. A failure in the first two steps is returned with the step's name; a thread
 * that cannot start is an invariant violation.
 */
#include "daemon/instance.hpp"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/invariant.hpp"
#include "base/thread.hpp"

namespace yav::daemon {

std::expected<Instance, InstanceStartError> start_instance(
    nethost::NetHostConfig config, std::string_view socket_name,
    const std::filesystem::path& journal_path) {
  using Step = InstanceStartError::Step;
  auto host = start_net_host(std::move(config));
  if (!host) return std::unexpected(InstanceStartError{Step::net_host_start, host.error()});
  // Taken before the move below empties `host`.
  nethost::QuicNetHost* net = host->get();
  auto broker = broker::Broker::bind(socket_name, journal_path, std::move(*host));
  if (!broker) return std::unexpected(InstanceStartError{Step::bind_broker, broker.error()});
  // The loop's end is the listener's failure, which nobody waits for.
  try {
    // The thread holds its own reference to the broker.
    std::thread([broker = *broker]() mutable {
      base::run_guarded([&] { (void)broker::Broker::accept_loop(std::move(broker)); });
    }).detach();
  } catch (const std::system_error& error) {
    base::invariant_violation(std::string("accept thread cannot start: ") + error.what());
  }
  return Instance{std::move(*broker), net};
}

}  // namespace yav::daemon
