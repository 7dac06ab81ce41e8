#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/io_error.hpp"
#include "base/poisonable.hpp"
#include "base/unique_fd.hpp"

namespace yav::term {

// Most bytes of typed input written while the writer lock is held; between slices the lock is
// released so that the reader's replies get in.
inline constexpr std::size_t kInputSliceBytes = 4096;

// The one writer of a terminal's input, shared by the session's input writer and its output
// reader. Its descriptor is non-blocking, and nobody ever waits for room in the terminal while
// holding its lock: a large paste into a child that is itself blocked on unread output would
// otherwise hold the lock for good, and the output reader, waiting for it to answer a
// cursor-position request, would never drain the output that unblocks the child.
//
// Typed input goes through `write_all` in slices; replies go through `send_reply`, which queues
// them ahead of any input not yet written and never waits. Each `write(2)` is whole or partial,
// never interleaved, so a reply lands between two slices of input, never inside one call's bytes.
class PtyWriter {
 public:
  // `fd` must be non-blocking (a pipe in tests, the terminal's master otherwise).
  explicit PtyWriter(base::UniqueFd fd);

  // Writes every byte, waiting for room with the lock released; queued replies go first. Blocks
  // until done or until the terminal fails. Called by the input writer thread.
  [[nodiscard]] base::IoResult<void> write_all(std::span<const std::uint8_t> bytes);

  // Queues `bytes` ahead of all input not yet written and writes what the terminal takes now;
  // never waits. Write errors are not reported (the replies are dropped). False when the lock is
  // poisoned and nothing was queued.
  bool send_reply(std::span<const std::uint8_t> bytes);

  // Writes the queued replies that the terminal takes now, never waiting.
  void flush_replies();

  // Whether replies wait for room in the terminal.
  [[nodiscard]] bool replies_pending();

  // The descriptor, for waiting until the terminal takes input.
  int fd() const { return fd_; }

 private:
  struct State {
    base::UniqueFd fd;
    std::string pending;  // replies not yet written
  };
  // Writes the pending replies; true when none remain.
  [[nodiscard]] static base::IoResult<bool> write_pending(State& state);

  const int fd_;
  base::Poisonable<State> state_;
};

// A reader of a terminal's output, over its own descriptor (shared with the writer's open file,
// and so non-blocking too; the reader waits in poll(2)).
class PtyReader {
 public:
  explicit PtyReader(base::UniqueFd fd) : fd_(std::move(fd)) {}

  // Blocks until output is available, then reads up to `buffer.size()` bytes. 0 is the end of the
  // output: a read of 0, or EIO, which is how a terminal master reports that no process holds the
  // terminal any more. While `writer` has queued replies, this also wakes when the terminal takes
  // input and writes them. Interrupted calls are retried.
  [[nodiscard]] base::IoResult<std::size_t> read(std::span<std::uint8_t> buffer, PtyWriter& writer);

 private:
  base::UniqueFd fd_;
};

}  // namespace yav::term
