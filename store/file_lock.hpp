#pragma once

#include <filesystem>

#include "base/io_error.hpp"
#include "base/unique_fd.hpp"

namespace yav::store {

// An exclusive lock on a whole file, shared with every process (and every other open of the file
// in this process) that locks the same file this way. Released when dropped.
class FileLock {
 public:
  // Opens `path` for writing, creating it when missing and never truncating it, and waits without
  // a time limit until the lock is ours. Fails with the error of the open (`not_found` when the
  // folder is missing) or of the lock.
  [[nodiscard]] static base::IoResult<FileLock> acquire(const std::filesystem::path& path);

 private:
  explicit FileLock(base::UniqueFd fd) : fd_(std::move(fd)) {}

  // The lock belongs to this open file description, so closing the descriptor releases it.
  base::UniqueFd fd_;
};

}  // namespace yav::store
