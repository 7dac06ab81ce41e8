#include "nethost/net_shared.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "store/dirs.hpp"
#include "store/perch.hpp"

namespace yav::nethost {

namespace {

std::filesystem::path temp_dir() {
  std::error_code error;
  auto dir = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : dir;
}

// The state root lies on a disk, where the node keeps its own files: the spill goes there, beside
// them, rather than to the system's temporary folder, which is a tmpfs on many systems and would
// hold the whole spill in memory.
std::filesystem::path spill_dir_of(const StreamLimits& limits) {
  if (limits.spill_budget_bytes == 0) return {};
  if (!limits.spill_dir.empty()) return limits.spill_dir;
  if (const char* chosen = std::getenv("YAV_SPILL_DIR"); chosen != nullptr && *chosen != '\0') {
    return chosen;
  }
  const auto root = store::find_state_root();
  if (!root) return temp_dir();
  auto dir = *root / "spill";
  // A folder that cannot be made is said by the spill, which then finds it missing.
  if (store::create_dirs(dir, store::FileMode::owner_only)) (void)::chmod(dir.c_str(), 0700);
  return dir;
}

}  // namespace

NetShared::NetShared(quic::Executor runtime, const StreamLimits& limits)
    : runtime(std::move(runtime)),
      presence("presence log lock poisoned", kPresenceLogCapacity),
      conns("connection table lock poisoned"),
      streams("stream table lock poisoned"),
      stream_log_capacity(limits.log_capacity),
      given_up_read_for(limits.given_up_read_for),
      given_up_read_bytes(limits.given_up_read_bytes),
      memory(std::make_shared<StreamMemory>(limits.chunk_budget_bytes, limits.finished_linger,
                                            spill_dir_of(limits), limits.spill_budget_bytes,
                                            limits.spill_options)),
      untaken(std::make_shared<UntakenStreams>(limits.max_untaken_streams,
                                               limits.max_node_untaken_streams)) {}

}  // namespace yav::nethost
