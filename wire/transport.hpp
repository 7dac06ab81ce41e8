#pragma once

// Local-socket transport between brains and their broker: a Unix stream socket in the Linux
// abstract namespace under the caller's name. The listener admits only peers running as its own
// user; the name alone would let any local user reach the broker.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "base/unique_fd.hpp"

namespace yav::wire {

using base::IoResult;

// Blocking read side of a connection. A read that finds nothing buffered fills the caller's memory
// and reads up to `kReadBuffer` bytes ahead, which later reads are served from. The read-ahead is
// small, as its bytes are copied twice: enough for a run of small frames, a sliver of a large one.
// A read that waits is bounded by the socket's receive time-out (SO_RCVTIMEO) as it stands at the
// first such wait, and fails with timed out when it passes. Used by one thread at a time.
class IpcReadHalf {
 public:
  static constexpr std::size_t kReadBuffer = 16 * 1024;

  explicit IpcReadHalf(base::UniqueFd fd);

  // Up to `out.size()` bytes, at least one; 0 only at end of stream.
  [[nodiscard]] IoResult<std::size_t> read_some(std::span<std::byte> out);
  // Exactly `out.size()` bytes; an early end of stream is unexpected_eof.
  [[nodiscard]] IoResult<void> read_exact(std::span<std::byte> out);
  // True when a read would not wait: bytes are buffered, or the socket holds some (or its end, or
  // an error) right now.
  [[nodiscard]] bool ready() const;
  // Waits until a read would not wait (true) or `deadline` has passed (false), consuming nothing.
  // The socket's receive time-out bounds it as it bounds a read. A read that waits past that
  // time-out fails with timed out, "timed out after {} s waiting for data on the local socket".
  [[nodiscard]] IoResult<bool> wait_ready_until(std::chrono::steady_clock::time_point deadline);

  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::optional<int> wait_ms_;  // the poll time-out of a read that waits, once asked for
};

// Blocking write side of a connection. Not synchronised: callers that share one serialise it.
class IpcWriteHalf {
 public:
  explicit IpcWriteHalf(base::UniqueFd fd) : fd_(std::move(fd)) {}

  [[nodiscard]] IoResult<void> write_all(std::span<const std::byte> bytes);
  // Both buffers in order, as few system calls as the kernel allows.
  [[nodiscard]] IoResult<void> write_all(std::span<const std::byte> first,
                                         std::span<const std::byte> second);
  // A write that cannot progress for `millis` fails with timed_out (0: no limit).
  [[nodiscard]] IoResult<void> set_send_timeout(unsigned millis);
  // Ends the connection in both directions, waking a reader blocked on the other half.
  void shutdown();

  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

// A connected stream before it is split.
class IpcStream {
 public:
  explicit IpcStream(base::UniqueFd fd) : fd_(std::move(fd)) {}

  // Two halves over one socket, usable from two threads at once.
  [[nodiscard]] IoResult<std::pair<IpcReadHalf, IpcWriteHalf>> split() &&;

  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

class IpcListener {
 public:
  // Binds and listens under `name`. A name in use, or one too long for the namespace, fails with
  // the system's error; for a name in use the text goes on to say which uid holds it, when the
  // holder answers a connect.
  [[nodiscard]] static IoResult<IpcListener> bind(std::string_view name);

  // Blocks until a client of this process's own user connects; a client of another user is
  // closed without a byte and the wait goes on. A failed accept that leaves the listener usable
  // (no descriptor free, no memory) is reported on stderr and tried again after a pause that
  // doubles from 10 ms to 1 s; only a listener that cannot accept at all fails the call.
  [[nodiscard]] IoResult<IpcStream> accept();

 private:
  explicit IpcListener(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// Connects to the listener under `name`. A listener of another user than this process's (the
// name's owner cannot be known from the name alone) is left before a byte is sent: permission
// denied, "local socket {name} is held by uid {uid}, not by this user (uid {own})".
[[nodiscard]] IoResult<IpcStream> connect_ipc(std::string_view name);

}  // namespace yav::wire
