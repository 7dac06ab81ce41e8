#include "nethost/net_shared.hpp"

namespace yav::nethost {

NetShared::NetShared(quic::Executor runtime, const StreamLimits& limits)
    : runtime(std::move(runtime)),
      presence("presence log lock poisoned", kPresenceLogCapacity),
      conns("connection table lock poisoned"),
      streams("stream table lock poisoned"),
      stream_log_capacity(limits.log_capacity),
      max_untaken_streams(limits.max_untaken_streams),
      given_up_read_idle(limits.given_up_read_idle),
      given_up_read_bytes(limits.given_up_read_bytes),
      memory(std::make_shared<StreamMemory>(limits.chunk_budget_bytes, limits.finished_linger)) {}

}  // namespace yav::nethost
