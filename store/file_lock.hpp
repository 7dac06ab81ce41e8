#pragma once

#include <chrono>
#include <filesystem>

#include "base/io_error.hpp"
#include "base/unique_fd.hpp"

namespace yav::store {

// How long a writer waits for another to let go of a store's lock. Writers hold it for one load
// and save; anything longer is a process that hangs, or holds the lock on purpose.
inline constexpr std::chrono::milliseconds kLockWait{10'000};

// An exclusive lock on a whole file, shared with every process (and every other open of the file
// in this process) that locks the same file this way. Released when dropped.
class FileLock {
 public:
  // Opens `path` for writing, creating it when missing, never truncating it and never following
  // a symbolic link there, and waits up to `bound` for the lock. The wait is in the kernel, on
  // one thread per file for all the callers of this process: those that wait take the lock in
  // the order they came, a caller that gives up leaves that thread to the next, and a lock it
  // gets once every caller gave up is let go at once. Blocks the calling thread: keep it off a
  // runtime's workers. Fails with the error of the open (`not_found` when the folder is missing,
  // the system's text for a folder or a link at `path`), of the lock, or `timed_out` "timed out
  // after <n> s waiting for the lock on <path> (another writer holds it)".
  [[nodiscard]] static base::IoResult<FileLock> acquire(
      const std::filesystem::path& path, std::chrono::milliseconds bound = kLockWait);

 private:
  explicit FileLock(base::UniqueFd fd) : fd_(std::move(fd)) {}

  // The lock belongs to the open file description behind this descriptor (which may be another
  // open of the file than the caller's), so closing the descriptor releases it.
  base::UniqueFd fd_;
};

}  // namespace yav::store
