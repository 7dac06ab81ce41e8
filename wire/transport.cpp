#include "wire/transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "base/trace.hpp"

namespace yav::wire {

using base::IoErrorKind;
using base::UniqueFd;

namespace {

// The abstract namespace: a leading NUL, then the name's bytes, no terminator.
IoResult<std::pair<sockaddr_un, socklen_t>> abstract_address(std::string_view name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof(addr.sun_path)) {
    return std::unexpected(base::io_error_from_errno(ENAMETOOLONG, "local socket name"));
  }
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return std::pair{addr, len};
}

// What one connection may have written and not yet read. A transfer writes frames of about
// 87 KiB back to back; with the system's default of 208 KiB the writer sleeps after every two or
// three of them until the reader catches up, and each such sleep costs a wake-up on both sides.
// On a busy machine a reader may wait a few milliseconds for a processor; the buffer holds about
// that long of a full-speed transfer, so the writer goes on meanwhile. The system caps the request
// at its own limit (net.core.wmem_max), which is no fault.
constexpr int kSendBufferBytes = 4 << 20;

void widen_send_buffer(int fd) {
  int size = kSendBufferBytes;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

IoResult<UniqueFd> new_socket(int flags = 0) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (!fd) return std::unexpected(base::last_os_error("socket"));
  widen_send_buffer(fd.get());
  return fd;
}

// The user of the process at the other end of a connected socket: for a client, the one that
// listens; for an accepted connection, the one that connected. None when it cannot be read.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

IoResult<UniqueFd> connect_to(const sockaddr_un& addr, socklen_t len, int flags = 0) {
  auto fd = new_socket(flags);
  if (!fd) return fd;
  for (;;) {
    if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) return fd;
    if (errno != EINTR) return std::unexpected(base::last_os_error("local socket connect"));
  }
}

// Failures of accept that say the listener itself is unusable; every other one (out of
// descriptors or memory, a connection that failed on its way in) passes.
bool listener_unusable(int error) {
  return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EOPNOTSUPP ||
         error == EFAULT;
}

// The socket's receive time-out (SO_RCVTIMEO) in whole milliseconds, rounded up, for poll: -1
// for none.
int receive_timeout_ms(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return -1;
  if (tv.tv_sec == 0 && tv.tv_usec == 0) return -1;
  const long long ms = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
  return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

constexpr std::chrono::milliseconds kFirstAcceptPause{10};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

}  // namespace

IpcReadHalf::IpcReadHalf(UniqueFd fd)
    : fd_(std::move(fd)), buffer_(std::make_unique_for_overwrite<std::byte[]>(kReadBuffer)) {}

IoResult<std::size_t> IpcReadHalf::read_some(std::span<std::byte> out) {
  if (out.empty()) return 0;
  if (begin_ == end_) {
    // One call fills the caller's memory first and the buffer with what follows: the bytes
    // asked for are copied once, by the kernel, and only the read-ahead is copied again.
    iovec iov[2] = {{out.data(), out.size()}, {buffer_.get(), kReadBuffer}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    for (;;) {
      const ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT);
      if (n >= 0) {
        const auto got = static_cast<std::size_t>(n);
        if (got <= out.size()) return got;
        begin_ = 0;
        end_ = got - out.size();
        return out.size();
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::unexpected(base::last_os_error("local socket read"));
      }
      // Nothing yet. A reader asleep in the read itself would also be woken, for nothing, each
      // time the other end takes what this end's writers wrote (both wait on one queue), which
      // on a transfer is once per frame or so; a wait in poll sleeps until there is data. It
      // keeps the socket's receive time-out, which bounds a read that waits; it is asked for once,
      // not at every wait.
      if (!wait_ms_) wait_ms_ = receive_timeout_ms(fd_.get());
      pollfd socket{fd_.get(), POLLIN, 0};
      const int waited = ::poll(&socket, 1, *wait_ms_);
      if (waited == 0) {
        return std::unexpected(base::timed_out_waiting(std::chrono::milliseconds(*wait_ms_),
                                                       "data on the local socket"));
      }
      if (waited < 0 && errno != EINTR) {
        return std::unexpected(base::last_os_error("local socket poll"));
      }
    }
  }
  const std::size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.get() + begin_, n);
  begin_ += n;
  return n;
}

IoResult<bool> IpcReadHalf::wait_ready_until(std::chrono::steady_clock::time_point deadline) {
  if (begin_ != end_) return true;
  if (!wait_ms_) wait_ms_ = receive_timeout_ms(fd_.get());
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Whole milliseconds rounded up, so the wait never ends just short of the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int wait = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
    const bool socket_bound = *wait_ms_ >= 0 && *wait_ms_ < wait;
    if (socket_bound) wait = *wait_ms_;
    pollfd socket{fd_.get(), POLLIN, 0};
    const int waited = ::poll(&socket, 1, wait);
    if (waited > 0) return true;
    if (waited < 0 && errno != EINTR) {
      return std::unexpected(base::last_os_error("local socket poll"));
    }
    if (waited == 0 && socket_bound &&
        std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(*wait_ms_)) {
      return std::unexpected(base::timed_out_waiting(std::chrono::milliseconds(*wait_ms_),
                                                     "data on the local socket"));
    }
  }
}

bool IpcReadHalf::ready() const {
  if (begin_ != end_) return true;
  pollfd socket{fd_.get(), POLLIN, 0};
  return ::poll(&socket, 1, 0) != 0;
}

IoResult<void> IpcReadHalf::read_exact(std::span<std::byte> out) {
  while (!out.empty()) {
    auto n = read_some(out);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return base::io_fail(IoErrorKind::unexpected_eof, "failed to fill whole buffer");
    out = out.subspan(*n);
  }
  return {};
}

IoResult<void> IpcWriteHalf::write_all(std::span<const std::byte> bytes) {
  return write_all(bytes, {});
}

IoResult<void> IpcWriteHalf::write_all(std::span<const std::byte> first,
                                       std::span<const std::byte> second) {
  iovec iov[2] = {{const_cast<std::byte*>(first.data()), first.size()},
                  {const_cast<std::byte*>(second.data()), second.size()}};
  iovec* next = iov;
  int count = 2;
  while (count > 0) {
    if (next->iov_len == 0) {
      ++next;
      --count;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return base::io_fail(IoErrorKind::timed_out, "local socket write timed out");
      }
      return std::unexpected(base::last_os_error("local socket write"));
    }
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<std::byte*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return {};
}

IoResult<void> IpcWriteHalf::set_send_timeout(unsigned millis) {
  timeval tv{};
  tv.tv_sec = millis / 1000;
  tv.tv_usec = static_cast<suseconds_t>((millis % 1000) * 1000);
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(base::last_os_error("SO_SNDTIMEO"));
  }
  return {};
}

void IpcWriteHalf::shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

IoResult<std::pair<IpcReadHalf, IpcWriteHalf>> IpcStream::split() && {
  UniqueFd second(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!second) return std::unexpected(base::last_os_error("dup"));
  return std::pair{IpcReadHalf(std::move(fd_)), IpcWriteHalf(std::move(second))};
}

IoResult<IpcListener> IpcListener::bind(std::string_view name) {
  auto addr = abstract_address(name);
  if (!addr) return std::unexpected(addr.error());
  auto fd = new_socket();
  if (!fd) return std::unexpected(fd.error());
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&addr->first), addr->second) != 0) {
    auto error = base::last_os_error("local socket bind");
    // Abstract names are open to every user: say who holds this one, when it answers at once
    // (a holder whose backlog is full would hold a blocking connect).
    if (error.os_code == EADDRINUSE) {
      if (auto holder = connect_to(addr->first, addr->second, SOCK_NONBLOCK)) {
        if (const auto uid = peer_uid(holder->get())) {
          error.text += "; " + std::string(name) + " is held by uid " + std::to_string(*uid);
        }
      }
    }
    return std::unexpected(std::move(error));
  }
  if (::listen(fd->get(), SOMAXCONN) != 0) {
    return std::unexpected(base::last_os_error("local socket listen"));
  }
  return IpcListener(std::move(*fd));
}

IoResult<IpcStream> IpcListener::accept() {
  auto pause = kFirstAcceptPause;
  for (;;) {
    UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      auto error = base::last_os_error("local socket accept");
      if (listener_unusable(error.os_code)) return std::unexpected(std::move(error));
      // Out of descriptors, say: the client waits in the backlog while this thread waits for
      // room, longer each time, instead of giving up on every brain to come.
      base::diag_line(error.text + "; accepting again in " + std::to_string(pause.count()) + " ms");
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, kLongestAcceptPause);
      continue;
    }
    pause = kFirstAcceptPause;
    widen_send_buffer(conn.get());
    if (peer_uid(conn.get()) == ::geteuid()) return IpcStream(std::move(conn));
    // Another user's client, or one whose credentials cannot be read: closed unanswered.
  }
}

IoResult<IpcStream> connect_ipc(std::string_view name) {
  auto addr = abstract_address(name);
  if (!addr) return std::unexpected(addr.error());
  auto fd = connect_to(addr->first, addr->second);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // Any user may take an abstract name first; a listener of another user is never spoken to.
  const auto holder = peer_uid(fd->get());
  const uid_t own = ::geteuid();
  if (holder != own) {
    const std::string who = holder ? "uid " + std::to_string(*holder) : "an unknown user";
    return base::io_fail(IoErrorKind::permission_denied,
                         "local socket " + std::string(name) + " is held by " + who +
                             ", not by this user (uid " + std::to_string(own) + ")");
  }
  return IpcStream(std::move(*fd));
}

}  // namespace yav::wire
