#pragma once

// The repair of a subnet's registry when a machine comes back under a new node identity: the
// instances of the same machine (same label, same machine id) under another node id are evicted,
// each old id is tombstoned in the roster (for awareness only: a tombstone blocks nothing), the
// evicted ids join the repair record, and one MACHINE_REKEYED line per old id tells the operator.
// The pairing responder calls it after a successful ceremony with a joiner that introduced
// itself. Blocking file I/O, and each file is changed under its lock, which other repairs of
// this process and of other processes wait for: keep it off a runtime's workers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "mesh/registry.hpp"
#include "store/atomic.hpp"
#include "store/file_lock.hpp"
#include "store/roster.hpp"

namespace yav::mesh {

// What a joiner says about its machine.
struct Intro {
  std::string label;       // the machine label
  std::string machine_id;  // the machine id
  bool operator==(const Intro&) const = default;
};

// One evicted old id.
struct EvictionRecord {
  std::string label;       // from the Intro
  std::string machine_id;  // from the Intro
  std::string old_node_id;
  std::string new_node_id;
  bool operator==(const EvictionRecord&) const = default;
};

inline constexpr int kRegistryWriteAttempts = 5;
inline constexpr std::chrono::milliseconds kRegistryFirstBackoff{20};

// What a repair does to the world beyond its two files; tests replace them.
struct RepairSeams {
  store::RenameSeams rename;
  std::function<std::uint64_t()> now_secs;
  std::function<void(std::string_view line)> report;       // one diagnostic line, without newline
  std::chrono::milliseconds lock_wait = store::kLockWait;  // for each file's lock
};

// rename(2), real sleeps, the system clock and standard error.
[[nodiscard]] const RepairSeams& system_repair_seams();

// Evicts the joiner's stale instances from the registry of `subnet` in `registry_dir` and returns
// what it evicted, in the order first met. Never fails: a subnet name that cannot name a file or
// a registry whose lock cannot be had (each reported in one line), a missing or broken registry
// file, or no stale instance leave everything as it was and give an empty list; write failures
// are ignored after the lines are out. Each file is read, changed and written under its lock
// (".<subnet>.lock" and ".repair-evict.lock" in the folder, like the stores' locks), taken only
// once the registry shows something to evict, so no update of another writer is lost. The
// roster is changed in place and not saved: the caller saves it.
[[nodiscard]] std::vector<EvictionRecord> repair_evict_rekeyed(
    store::RosterStore& roster, std::string_view subnet, std::string_view new_node_id,
    const Intro& intro, const std::filesystem::path& registry_dir,
    const RepairSeams& seams = system_repair_seams());

// The node ids, each once in the order first met (ids ascending, lists in order), of instances
// under another node id whose node label and machine id are present and equal to the Intro's.
[[nodiscard]] std::vector<std::string> find_rekeyed_instances(
    const std::map<std::string, std::vector<Instance>>& by_id, const Intro& intro,
    std::string_view new_node_id);

// Writes `bytes` to the target with its extension replaced by "json.tmp", then renames that over
// the target, up to 5 attempts whatever the error, sleeping 20, 40, 80 and 160 ms between them.
// The error of the write or of the last rename; the temporary file then stays. Nothing is
// flushed to stable storage first.
[[nodiscard]] base::IoResult<void> write_json_atomic_retrying(
    const std::filesystem::path& path, std::string_view bytes,
    const store::RenameSeams& seams = store::system_rename_seams());

// Why `subnet` cannot be the stem of a file in the registry folder (empty, "." or "..", or
// holding '/', '\', NUL or another control character); none when it can.
[[nodiscard]] std::optional<std::string> subnet_file_name_fault(std::string_view subnet);
// "{subnet}.json" in the folder; invalid_data, before any path is built, for a name that
// subnet_file_name_fault refuses.
[[nodiscard]] base::IoResult<std::filesystem::path> subnet_registry_path(
    const std::filesystem::path& registry_dir, std::string_view subnet);
// "repair-evict.meta" in the folder.
[[nodiscard]] std::filesystem::path repair_evict_meta_path(
    const std::filesystem::path& registry_dir);

// The system clock in whole UNIX seconds; 0 before 1970.
[[nodiscard]] std::uint64_t unix_now_secs();
// The first 8 characters (code points, not bytes) of `text`, or all of it.
[[nodiscard]] std::string short_id(std::string_view text);

}  // namespace yav::mesh
