#include "store/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/thread.hpp"

namespace yav::store {

namespace {

// A blocking wait for the lock, on a thread of its own so that the caller can give up on it.
// The waiter locks through a duplicate of the caller's descriptor: both name one open file
// description, which is what the lock belongs to. Waiting in the kernel keeps the waiters fair;
// a caller that polled would lose every time to a writer that lets go and locks again at once.
struct Wait {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool abandoned = false;
  int error = 0;  // errno of a failed lock
};

void wait_for_lock(const std::shared_ptr<Wait>& wait, base::UniqueFd fd) {
  int error = 0;
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  std::lock_guard lock(wait->mutex);
  if (wait->abandoned) {
    // The caller gave up and closed its descriptor: closing this last one lets the lock go.
    return;
  }
  wait->done = true;
  wait->error = error;
  wait->changed.notify_all();
}

}  // namespace

base::IoResult<FileLock> FileLock::acquire(const std::filesystem::path& path,
                                           std::chrono::milliseconds bound) {
  // A link planted at the lock's path would otherwise make the open create, or lock, whatever
  // file it names.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return std::unexpected(base::last_os_error("open " + path.string()));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(base::last_os_error("lock " + path.string()));
    base::UniqueFd waiter_fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!waiter_fd) return std::unexpected(base::last_os_error("lock " + path.string()));
    auto wait = std::make_shared<Wait>();
    base::spawn_detached("yav-lock-wait", [wait, waiter_fd = std::move(waiter_fd)]() mutable {
      wait_for_lock(wait, std::move(waiter_fd));
    });
    std::unique_lock lock(wait->mutex);
    if (!wait->changed.wait_for(lock, bound, [&] { return wait->done; })) {
      wait->abandoned = true;
      return std::unexpected(base::timed_out_waiting(
          bound, "the lock on " + path.string() + " (another writer holds it)"));
    }
    if (wait->error != 0)
      return std::unexpected(base::io_error_from_errno(wait->error, "lock " + path.string()));
    break;
  }
  return FileLock(std::move(fd));
}

}  // namespace yav::store
