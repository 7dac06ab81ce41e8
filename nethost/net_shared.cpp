#include "nethost/net_shared.hpp"

namespace yav::nethost {

namespace {

std::filesystem::path spill_dir_of(const StreamLimits& limits) {
  if (limits.spill_budget_bytes == 0) return {};
  if (!limits.spill_dir.empty()) return limits.spill_dir;
  std::error_code error;
  auto dir = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : dir;
}

}  // namespace

NetShared::NetShared(quic::Executor runtime, const StreamLimits& limits)
    : runtime(std::move(runtime)),
      presence("presence log lock poisoned", kPresenceLogCapacity),
      conns("connection table lock poisoned"),
      streams("stream table lock poisoned"),
      stream_log_capacity(limits.log_capacity),
      max_untaken_streams(limits.max_untaken_streams),
      max_node_untaken_streams(limits.max_node_untaken_streams),
      given_up_read_for(limits.given_up_read_for),
      given_up_read_bytes(limits.given_up_read_bytes),
      memory(std::make_shared<StreamMemory>(limits.chunk_budget_bytes, limits.finished_linger,
                                            spill_dir_of(limits), limits.spill_budget_bytes)) {}

std::shared_ptr<UntakenCount> NetShared::untaken_of(const std::string& remote_id_hex) {
  std::lock_guard lock(untaken_mutex_);
  std::erase_if(untaken_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = untaken_[remote_id_hex];
  auto count = slot.lock();
  if (!count) {
    count = std::make_shared<UntakenCount>(node_untaken_);
    slot = count;
  }
  return count;
}

}  // namespace yav::nethost
