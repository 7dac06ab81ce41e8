#include "store/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <compare>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>

#include "base/thread.hpp"

namespace yav::store {

namespace {

// Waiting for a lock is done in the kernel, on a thread of its own so that a caller can give up:
// waiting there keeps the waiters fair, where a caller that polled would lose every time to a
// writer that lets go and locks again at once. A blocked flock cannot be called off, though, so
// a caller that gives up leaves the thread waiting for as long as the holder keeps the lock. One
// thread per file therefore waits for every caller of this process at once: the later callers
// queue behind it and take over what it gets, and what it gets after every caller gave up it
// lets go of at once. Under a hung holder the process keeps one such thread per file, not one
// per attempt.

// A file, whatever path it was opened by; a lock belongs to the file, so a lock got through one
// open of it serves every caller that opened it.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FileId&) const = default;
};

// One caller waiting for the lock, on its own stack while it waits.
struct Ticket {
  int fd = -1;  // the caller's open of the file; stays open while the ticket is queued
  std::condition_variable answered;
  bool done = false;
  base::UniqueFd locked;  // the descriptor whose open holds the lock, handed over
  int error = 0;          // errno of a lock that failed instead
};

// The waiting callers of every file, oldest first. A file has an entry exactly while its waiter
// thread runs; the thread ends its entry when it finds nobody left to wait for.
struct Waits {
  std::mutex mutex;
  std::map<FileId, std::deque<Ticket*>> queues;
};

Waits& waits() {
  // Never destroyed: a waiter thread may still get its lock while the process exits.
  static Waits& all = *new Waits;
  return all;
}

void answer(std::deque<Ticket*>& queue, base::UniqueFd locked, int error) {
  Ticket* ticket = queue.front();
  queue.pop_front();
  ticket->done = true;
  ticket->locked = std::move(locked);
  ticket->error = error;
  ticket->answered.notify_one();
}

// 0 when the lock was free and is now held through `fd`, else the errno of the refusal.
int try_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The life of a file's waiter thread: while somebody waits, block for the lock through another
// descriptor of the oldest caller's open and hand it to whoever is oldest when it comes.
void wait_for_callers(FileId file) {
  Waits& all = waits();
  std::unique_lock hold(all.mutex);
  for (;;) {
    std::deque<Ticket*>& queue = all.queues.at(file);
    if (queue.empty()) {
      all.queues.erase(file);
      return;
    }
    base::UniqueFd fd(::fcntl(queue.front()->fd, F_DUPFD_CLOEXEC, 0));
    if (!fd) {
      answer(queue, {}, errno);
      continue;
    }
    hold.unlock();
    int error = 0;
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        error = errno;
        break;
      }
    }
    hold.lock();
    std::deque<Ticket*>& now_waiting = all.queues.at(file);
    if (now_waiting.empty()) {
      // Everybody gave up: let go before a newcomer can look, so it finds the lock free.
      fd.reset();
      all.queues.erase(file);
      return;
    }
    answer(now_waiting, error == 0 ? std::move(fd) : base::UniqueFd(), error);
  }
}

}  // namespace

base::IoResult<FileLock> FileLock::acquire(const std::filesystem::path& path,
                                           std::chrono::milliseconds bound) {
  // A link planted at the lock's path would otherwise make the open create, or lock, whatever
  // file it names.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return std::unexpected(base::last_os_error("open " + path.string()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(base::last_os_error("lock " + path.string()));
  const FileId file{st.st_dev, st.st_ino};

  Waits& all = waits();
  std::unique_lock hold(all.mutex);
  auto entry = all.queues.find(file);
  if (entry == all.queues.end()) {
    // Nobody of this process waits for this file, so the lock may well be free.
    const int refused = try_lock(fd.get());
    if (refused == 0) return FileLock(std::move(fd));
    if (refused != EWOULDBLOCK)
      return std::unexpected(base::io_error_from_errno(refused, "lock " + path.string()));
    entry = all.queues.emplace(file, std::deque<Ticket*>{}).first;
    try {
      base::spawn_detached("yav-lock-wait", [file] { wait_for_callers(file); });
    } catch (const std::system_error& error) {
      all.queues.erase(entry);
      return base::io_fail(base::IoErrorKind::other,
                           "lock " + path.string() + ": no thread to wait with: " + error.what());
    }
  }

  Ticket ticket;
  ticket.fd = fd.get();
  entry->second.push_back(&ticket);
  if (!ticket.answered.wait_for(hold, bound, [&] { return ticket.done; })) {
    // The entry stays while this ticket is in it; what the thread gets later goes to the next
    // caller, or is let go.
    std::deque<Ticket*>& waiting = all.queues.at(file);
    waiting.erase(std::find(waiting.begin(), waiting.end(), &ticket));
    return std::unexpected(base::timed_out_waiting(
        bound, "the lock on " + path.string() + " (another writer holds it)"));
  }
  if (ticket.error != 0)
    return std::unexpected(base::io_error_from_errno(ticket.error, "lock " + path.string()));
  // The lock is held through the waiter's descriptor; this caller's own open goes.
  return FileLock(std::move(ticket.locked));
}

}  // namespace yav::store
