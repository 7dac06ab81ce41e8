/*
 * Replaces a whole file by writing a sibling temporary file and renaming it over the target.
 * `write_atomic` supplies the real rename and sleep and hands on to `write_atomic_inner`, which
 * runs the steps in a fixed order: write, flush if asked, close, rename. The target's name is
 * touched only by that last step, so a failure before it leaves the old content in place. Errors
 * travel back as values.
 */
#include "store/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "base/unique_fd.hpp"

namespace yav::store {
namespace {

namespace fs = std::filesystem;
using base::IoError;
using base::IoResult;

IoResult<void> system_rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(base::last_os_error("rename " + from.string() + " -> " + to.string()));
  }
  return {};
}

void system_sleep(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

IoResult<void> write_all(int fd, std::string_view content, const fs::path& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      // The interrupted call wrote nothing and `content` is unchanged, so the same bytes are
      // offered again.
      if (errno == EINTR) continue;
      return std::unexpected(base::last_os_error("write " + path.string()));
    }
    // A write may take fewer bytes than offered: if 4 of 10 go out, the view shrinks to the last 6
    // and the loop goes on.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates or truncates `path`, writes `content` and forces it to stable storage: without the
// flush a crash soon after the rename can leave the target empty, and a lost node key is a lost
// identity.
IoResult<void> write_durably(const fs::path& path, std::string_view content, FileMode mode,
                             Durability durability) {
  const mode_t create_mode = mode == FileMode::owner_only ? 0600 : 0666;
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode));
  if (!fd) return std::unexpected(base::last_os_error("create " + path.string()));
  // A stale temporary file keeps the mode it was created with; a secret must not inherit it.
  if (mode == FileMode::owner_only && ::fchmod(fd.get(), 0600) != 0) {
    return std::unexpected(base::last_os_error("chmod " + path.string()));
  }
  if (auto written = write_all(fd.get(), content, path); !written) return written;
  if (durability == Durability::synced && ::fsync(fd.get()) != 0)
    return std::unexpected(base::last_os_error("sync " + path.string()));
  // `release` gives up ownership first, so the destructor cannot close the descriptor a second
  // time. Closing by hand lets an error reported only at close stop the rename.
  if (::close(fd.release()) != 0) {
    return std::unexpected(base::last_os_error("close " + path.string()));
  }
  return {};
}

}  // namespace

const RenameSeams& system_rename_seams() {
  static const RenameSeams seams{system_rename, system_sleep};
  return seams;
}

bool is_transient_rename_error(const IoError& error) {
  if (error.os_code == 0) return error.kind == base::IoErrorKind::permission_denied;
  return error.os_code == EACCES || error.os_code == EPERM || error.os_code == EBUSY;
}

std::chrono::milliseconds retry_backoff(int attempts_made) {
  // With `kRenameAttempts` at 10 there are at most nine pauses, 2, 4, up to 18 ms, 90 ms in all;
  // the 50 ms cap starts to matter at 25 failed attempts.
  return std::chrono::milliseconds(std::min(2 * attempts_made, 50));
}

IoResult<void> rename_with_retry(const fs::path& from, const fs::path& to,
                                 const RenameSeams& seams) {
  return retry_io(
      kRenameAttempts, [&] { return seams.rename(from, to); }, seams.sleep);
}

IoResult<void> write_atomic_inner(const fs::path& target, std::string_view content, FileMode mode,
                                  const RenameSeams& seams, Durability durability) {
  // A path such as "dir/" would otherwise get "dir/.tmp" as its temporary file.
  if (!target.has_filename()) {
    return base::io_fail(base::IoErrorKind::invalid_data,
                         "no file name to write: " + target.string());
  }
  fs::path temporary = target;
  // `+=` appends without a separator, so "a/key" becomes "a/key.tmp": the same folder, which keeps
  // the rename within one file system.
  temporary += ".tmp";
  if (auto written = write_durably(temporary, content, mode, durability); !written) return written;
  auto renamed = rename_with_retry(temporary, target, seams);
  // `renamed` already holds its error, so the outcome of this unlink cannot replace it.
  if (!renamed) ::unlink(temporary.c_str());
  return renamed;
}

IoResult<void> write_atomic(const fs::path& target, std::string_view content, FileMode mode,
                            Durability durability) {
  return write_atomic_inner(target, content, mode, system_rename_seams(), durability);
}

}  // namespace yav::store
