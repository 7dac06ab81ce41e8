#pragma once

// The client end of an in-memory connection for tests of the session machinery: the broker side
// is a real ConnWriter over one end of a socket pair, and the test reads whole frames from the
// other end, each read bounded in time.

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.hpp"
#include "wire/codec.hpp"
#include "wire/conn_writer.hpp"
#include "wire/transport.hpp"

namespace yav::wire::testing {

inline constexpr std::chrono::seconds kReadBound{10};

inline void set_receive_timeout(int fd, std::chrono::milliseconds bound) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(bound.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((bound.count() % 1000) * 1000);
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
}

struct FramePeer {
  std::shared_ptr<ConnWriter> conn;
  std::unique_ptr<IpcReadHalf> reader;

  // `small_buffer` shrinks the socket's buffers to their minimum, so that a client that does
  // not read holds its writer thread up after a few frames.
  static FramePeer make(bool small_buffer = false,
                        std::chrono::milliseconds send_timeout = std::chrono::seconds(60)) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    if (small_buffer) {
      const int tiny = 1;  // the kernel rounds it up to its minimum
      ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
      ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    }
    set_receive_timeout(fds[1], kReadBound);
    FramePeer peer;
    auto writer = ConnWriter::create(IpcWriteHalf(base::UniqueFd(fds[0])), send_timeout);
    EXPECT_TRUE(writer);
    peer.conn = std::move(*writer);
    peer.reader = std::make_unique<IpcReadHalf>(base::UniqueFd(fds[1]));
    return peer;
  }

  // The next frame; an error after the read bound.
  [[nodiscard]] IoResult<Envelope> next() { return read_frame(*reader); }

  // Every frame until the write side closes; call once every holder of `conn` has let it go
  // (the test's own reference first).
  [[nodiscard]] std::vector<Envelope> rest() {
    std::vector<Envelope> frames;
    for (;;) {
      auto frame = next();
      if (!frame) {
        EXPECT_EQ(frame.error().kind, base::IoErrorKind::unexpected_eof) << frame.error().text;
        return frames;
      }
      frames.push_back(std::move(*frame));
    }
  }
};

// The kinds of `frames`, in order.
inline std::vector<std::string> kinds_of(const std::vector<Envelope>& frames) {
  std::vector<std::string> kinds;
  for (const auto& frame : frames) kinds.push_back(frame.kind);
  return kinds;
}

}  // namespace yav::wire::testing
