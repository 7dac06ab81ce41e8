/*
 * Moves bytes between the daemon and a non-blocking terminal master without waiting for room under
 * the writer lock. write_all and send_reply share one queue of replies, which write_pending drains
 * before any new input is written. When the terminal is full, write_all polls with the lock
 * released, while PtyReader::read waits for output and, if replies are queued, for room in the
 * same poll.
 */
#include "term/pty_io.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace yav::term {

namespace {

// How many bytes one write(2) took; 0 when the descriptor has no room now.
base::IoResult<std::size_t> write_now(int fd, const void* data, std::size_t len) {
  for (;;) {
    const ssize_t wrote = ::write(fd, data, len);
    if (wrote >= 0) return static_cast<std::size_t>(wrote);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    return std::unexpected(base::last_os_error("write to the terminal"));
  }
}

// Blocks until `fd` takes input. A hung-up descriptor is reported as the error it will give.
base::IoResult<void> wait_for_room(int fd) {
  for (;;) {
    pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
    if (::poll(&entry, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::last_os_error("wait for the terminal"));
    }
    // The endless timeout rules out a return without events, so a missing POLLOUT leaves only an
    // error or a hang-up.
    if (entry.revents & POLLOUT) return {};
    return std::unexpected(base::io_error_from_errno(EIO, "write to the terminal"));
  }
}

}  // namespace

// The number is copied before the descriptor moves into state_, so fd() can serve poll without the
// lock; state_ keeps it open for the writer's life.
PtyWriter::PtyWriter(base::UniqueFd fd)
    : fd_(fd.get()), state_("the surface writer lock is poisoned", State{std::move(fd), {}}) {}

base::IoResult<bool> PtyWriter::write_pending(State& state) {
  while (!state.pending.empty()) {
    auto wrote = write_now(state.fd.get(), state.pending.data(), state.pending.size());
    if (!wrote) {
      // Replies kept after a failure would leave replies_pending true and wake the reader's poll
      // again and again.
      state.pending.clear();
      return std::unexpected(wrote.error());
    }
    if (*wrote == 0) return false;
    state.pending.erase(0, *wrote);
  }
  return true;
}

base::IoResult<void> PtyWriter::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    bool full = false;
    {
      auto state = state_.lock();
      auto flushed = write_pending(*state);
      if (!flushed) return std::unexpected(flushed.error());
      // Replies remain, so this pass writes no input, which would otherwise overtake them.
      if (!*flushed) {
        full = true;
      } else {
        // If each write is taken whole, 10000 bytes go out as 4096, 4096 and 1808, with the lock
        // released after each.
        const std::size_t slice = std::min(kInputSliceBytes, bytes.size() - done);
        auto wrote = write_now(state->fd.get(), bytes.data() + done, slice);
        if (!wrote) return std::unexpected(wrote.error());
        done += *wrote;
        // The slice is never empty here, so 0 can only mean that there is no room.
        full = *wrote == 0;
      }
    }
    if (full) {
      if (auto room = wait_for_room(fd_); !room) return room;
    }
  }
  return {};
}

bool PtyWriter::send_reply(std::span<const std::uint8_t> bytes) {
  auto state = state_.lock_unless_poisoned();
  if (!state) return false;
  (*state)->pending.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  (void)write_pending(**state);
  return true;
}

void PtyWriter::flush_replies() {
  if (auto state = state_.lock_unless_poisoned()) (void)write_pending(**state);
}

bool PtyWriter::replies_pending() {
  auto state = state_.lock_unless_poisoned();
  return state && !(*state)->pending.empty();
}

base::IoResult<std::size_t> PtyReader::read(std::span<std::uint8_t> buffer, PtyWriter& writer) {
  for (;;) {
    const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    // Ends the output normally, so callers need no special case for a terminal whose child side
    // has closed.
    if (errno == EIO) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(base::last_os_error("read from the terminal"));

    pollfd entries[2] = {{.fd = fd_.get(), .events = POLLIN, .revents = 0},
                         {.fd = writer.fd(), .events = POLLOUT, .revents = 0}};
    // A terminal with room reports POLLOUT at once, so polling for it with nothing queued would
    // turn this loop into a busy one.
    const nfds_t count = writer.replies_pending() ? 2 : 1;
    // After EINTR both revents are still 0, so the flush is skipped and the read is tried again.
    if (::poll(entries, count, -1) < 0 && errno != EINTR) {
      return std::unexpected(base::last_os_error("wait for the terminal"));
    }
    // Room, or an error the flush reports by dropping the replies.
    if (count == 2 && entries[1].revents != 0) writer.flush_replies();
  }
}

}  // namespace yav::term
