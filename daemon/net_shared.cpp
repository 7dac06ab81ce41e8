/*
 * Builds the shared network state: takes over the executor and gives each table its lock-failure
 * message.
 */
#include "daemon/net_shared.hpp"

namespace yav::daemon {

NetShared::NetShared(quic::Executor runtime)
    : runtime(std::move(runtime)),
      presence("presence log lock poisoned", kPresenceLogCapacity),
      conns("connection table lock poisoned"),
      streams("stream table lock poisoned") {}

}  // namespace yav::daemon
