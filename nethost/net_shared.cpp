#include "nethost/net_shared.hpp"

namespace yav::daemon {

NetShared::NetShared(quic::Executor runtime, std::uint64_t stream_log_capacity)
    : runtime(std::move(runtime)),
      presence("presence log lock poisoned", kPresenceLogCapacity),
      conns("connection table lock poisoned"),
      streams("stream table lock poisoned"),
      stream_log_capacity(stream_log_capacity) {}

}  // namespace yav::daemon
