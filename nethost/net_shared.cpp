#include "nethost/net_shared.hpp"

namespace yav::nethost {

NetShared::NetShared(quic::Executor runtime, const StreamLimits& limits)
    : runtime(std::move(runtime)),
      presence("presence log lock poisoned", kPresenceLogCapacity),
      conns("connection table lock poisoned"),
      streams("stream table lock poisoned"),
      stream_log_capacity(limits.log_capacity),
      max_untaken_streams(limits.max_untaken_streams),
      memory(std::make_shared<StreamMemory>(limits.chunk_budget_bytes, limits.finished_linger)) {}

}  // namespace yav::nethost
