#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/io_error.hpp"

// Whole-file replacement: a reader of the target sees the old content or the new, never a part.
namespace yav::store {

// Who may read a file the store writes. Secrets (the node key, subnet seeds) are owner-only.
enum class FileMode {
  standard,    // 0666 less the process umask
  owner_only,  // 0600 whatever the umask and whatever a stale temporary file had
};

// Whether a write waits for stable storage before its rename. Progress records are rewritten at
// every chunk of a transfer and are worth nothing after a crash; a node key is the node itself.
enum class Durability {
  synced,    // fsync before the rename: a crash soon after cannot leave the target empty
  unsynced,  // no flush: a create, a write and a rename
};

// A rename refused because the target is busy or access is refused for now is tried this many
// times in all.
inline constexpr int kRenameAttempts = 10;

// What `write_atomic` does to the world beyond the file it writes; tests replace them.
struct RenameSeams {
  std::function<base::IoResult<void>(const std::filesystem::path& from,
                                     const std::filesystem::path& to)>
      rename;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// rename(2) and a real sleep.
[[nodiscard]] const RenameSeams& system_rename_seams();

// Writes `content` to target + ".tmp" (created or truncated, never removed on a write failure),
// forces it to stable storage unless `durability` is unsynced, then renames it over `target` under
// the retry rule of `rename_with_retry`; after a final rename failure the temporary file is
// removed. The folder must exist. Returns the failing step's error unchanged. Not safe against a
// second writer of the same target at the same time (they share the temporary file); callers keep
// writers apart.
[[nodiscard]] base::IoResult<void> write_atomic(const std::filesystem::path& target,
                                                std::string_view content,
                                                FileMode mode = FileMode::standard,
                                                Durability durability = Durability::synced);
[[nodiscard]] base::IoResult<void> write_atomic_inner(const std::filesystem::path& target,
                                                      std::string_view content, FileMode mode,
                                                      const RenameSeams& seams,
                                                      Durability durability = Durability::synced);

// Renames `from` over `to`, retrying transient refusals (`is_transient_rename_error`) up to
// `kRenameAttempts` attempts with `retry_backoff` pauses; any other failure is final at once.
[[nodiscard]] base::IoResult<void> rename_with_retry(const std::filesystem::path& from,
                                                     const std::filesystem::path& to,
                                                     const RenameSeams& seams);

// EACCES, EPERM and EBUSY, or an error without an OS code whose kind is permission denied.
[[nodiscard]] bool is_transient_rename_error(const base::IoError& error);

// The pause after `attempts_made` failed attempts: min(2 x attempts_made, 50) ms.
[[nodiscard]] std::chrono::milliseconds retry_backoff(int attempts_made);

// Runs `op` up to `attempts` times: stops at the first success, at a failure that is not transient
// or at the last attempt, and sleeps `retry_backoff` between attempts. Returns the last result.
template <class Op, class Sleep>
[[nodiscard]] base::IoResult<void> retry_io(int attempts, Op&& op, Sleep&& sleep) {
  for (int made = 1;; ++made) {
    base::IoResult<void> result = op();
    if (result || made >= attempts || !is_transient_rename_error(result.error())) return result;
    sleep(retry_backoff(made));
  }
}

}  // namespace yav::store
