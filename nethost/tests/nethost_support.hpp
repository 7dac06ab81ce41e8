#pragma once

// What the net host's tests share: a broker connection's writer whose frames a test collects, and
// bounded waits.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/unique_fd.hpp"
#include "nethost/quic_net_host.hpp"
#include "quic/endpoint_addr.hpp"
#include "wire/codec.hpp"
#include "wire/conn_writer.hpp"
#include "wire/frame.hpp"
#include "wire/transport.hpp"

namespace yav::nethost::testing {

// How long a test waits for anything to happen.
inline constexpr std::chrono::seconds kWaitBound{20};

// A net host on loopback with a fresh identity, no relays and no address lookup.
inline NetHostConfig loopback_config(std::chrono::milliseconds bound = kQuicOpBound) {
  NetHostConfig config = loopback_net_config();
  config.quic_op_bound = bound;
  return config;
}

inline std::unique_ptr<QuicNetHost> start_host(std::chrono::milliseconds bound = kQuicOpBound) {
  auto host = start_net_host(loopback_config(bound));
  EXPECT_TRUE(host) << host.error().text;
  return host ? std::move(*host) : nullptr;
}

// A UDP port on loopback that takes every datagram and never answers, and the address of a made-up
// peer there.
class SilentPeer {
 public:
  SilentPeer() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    socklen_t len = sizeof where;
    EXPECT_EQ(::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&where), &len), 0);
    randombytes_buf(addr_.node_id.data(), addr_.node_id.size());
    addr_.add_direct(quic::SocketAddr::v4_loopback(ntohs(where.sin_port)));
  }
  const quic::EndpointAddr& addr() const { return addr_; }

 private:
  base::UniqueFd socket_;
  quic::EndpointAddr addr_;
};

// Polls `done` until it holds or `bound` passes; true when it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = kWaitBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A clock for a runtime's bounded entries that stands still until the test moves it past every
// bound: each wait then ends, saying whether its op had ended by then.
class StandingClock {
 public:
  quic::Runtime::BoundClock clock() {
    return [this](const std::shared_future<void>& ended, std::chrono::steady_clock::duration) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, kWaitBound, [&] { return moved_; });
      const bool in_time = ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      ++waits_over_;
      changed_.notify_all();
      return in_time;
    };
  }

  void move_past_bounds() {
    std::lock_guard lock(mutex_);
    moved_ = true;
    changed_.notify_all();
  }

  // Waits until `n` waits have ended at the moved clock; false when the wait bound passes first.
  bool wait_for_waits_over(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::kWaitBound, [&] { return waits_over_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool moved_ = false;
  int waits_over_ = 0;
};

// A ConnWriter over one end of a socket pair. A reading sink collects every frame that arrives on
// the other end on a thread of its own; a stalled one never reads, so its writer blocks once the
// socket buffer is full.
class FrameSink {
 public:
  enum class Mode { reading, stalled };

  explicit FrameSink(Mode mode = Mode::reading,
                     std::chrono::milliseconds send_timeout = wire::ConnWriter::kSendTimeout) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    base::UniqueFd ours(fds[0]);
    peer_fd_ = fds[1];
    if (mode == Mode::stalled) {
      int small = 4096;
      EXPECT_EQ(::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
      EXPECT_EQ(::setsockopt(peer_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    }
    auto writer = wire::ConnWriter::create(wire::IpcWriteHalf(std::move(ours)), send_timeout);
    EXPECT_TRUE(writer);
    if (writer) this->writer = *writer;
    if (mode == Mode::reading) {
      reader_ = std::thread([this] { read_all(); });
    }
  }

  FrameSink(const FrameSink&) = delete;
  FrameSink& operator=(const FrameSink&) = delete;

  ~FrameSink() {
    ::shutdown(peer_fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(peer_fd_);
  }

  std::shared_ptr<wire::ConnWriter> writer;

  // Closes the far end: a write blocked on a stalled sink fails at once, and every later one.
  void hang_up() { ::shutdown(peer_fd_, SHUT_RDWR); }

  // Waits until at least `n` frames have arrived; false when the bound passes first.
  bool wait_for(std::size_t n, std::chrono::milliseconds bound = kWaitBound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return frames_.size() >= n || ended_; }) &&
           frames_.size() >= n;
  }

  // Waits until a frame of `kind` has arrived.
  bool wait_for_kind(std::string_view kind, std::chrono::milliseconds bound = kWaitBound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] {
      for (const auto& f : frames_) {
        if (f.kind == kind) return true;
      }
      return ended_;
    }) && std::any_of(frames_.begin(), frames_.end(), [&](const wire::Envelope& f) {
             return f.kind == kind;
           });
  }

  // Waits until "net-stream-data" frames have brought at least `n` bytes.
  bool wait_for_data_bytes(std::size_t n, std::chrono::milliseconds bound = kWaitBound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return data_bytes_ >= n || ended_; }) &&
           data_bytes_ >= n;
  }

  std::vector<wire::Envelope> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  void read_all() {
    wire::IpcReadHalf reader(base::UniqueFd(::dup(peer_fd_)));
    for (;;) {
      auto frame = read_frame(reader);
      std::lock_guard lock(mutex_);
      if (!frame) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      if (frame->kind == "net-stream-data") {
        // Padded base64: three bytes for every four characters, less one per '='.
        const auto& text = frame->payload.at("data_b64").get_ref<const std::string&>();
        const auto padding = static_cast<std::size_t>(
            std::count(text.end() - std::min<std::size_t>(2, text.size()), text.end(), '='));
        data_bytes_ += text.size() / 4 * 3 - padding;
      }
      frames_.push_back(std::move(*frame));
      changed_.notify_all();
    }
  }

  int peer_fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<wire::Envelope> frames_;
  std::size_t data_bytes_ = 0;
  bool ended_ = false;
};

// A "net-stream-data" frame's seq and decoded bytes.
struct DataFrame {
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> bytes;
};

inline DataFrame data_of(const wire::Envelope& frame) {
  EXPECT_EQ(frame.kind, "net-stream-data");
  DataFrame out;
  out.seq = frame.payload.at("seq").get<std::uint64_t>();
  auto bytes = base::decode_b64(frame.payload.at("data_b64").get<std::string>());
  EXPECT_TRUE(bytes);
  if (bytes) out.bytes = std::move(*bytes);
  return out;
}

// Byte i is i mod 251, so a shifted or spliced run shows.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::size_t offset = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i + offset) % 251);
  return out;
}

}  // namespace yav::nethost::testing
