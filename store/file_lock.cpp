#include "store/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace yav::store {

base::IoResult<FileLock> FileLock::acquire(const std::filesystem::path& path,
                                           std::chrono::milliseconds bound) {
  // A link planted at the lock's path would otherwise make the open create, or lock, whatever
  // file it names.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return std::unexpected(base::last_os_error("open " + path.string()));
  // flock has no timed form: try, and between tries wait a little longer each time, up to 50 ms.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(base::last_os_error("lock " + path.string()));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::unexpected(base::timed_out_waiting(
          bound, "the lock on " + path.string() + " (another writer holds it)"));
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return FileLock(std::move(fd));
}

}  // namespace yav::store
