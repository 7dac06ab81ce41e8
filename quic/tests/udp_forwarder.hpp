#pragma once

// A UDP forwarder on loopback for the tests of anything that serves peers: each lane takes
// datagrams at a port of 127.0.0.1 and sends them on to one target from a source address of its
// own (127.0.0.x), and sends the answers back to whoever last wrote to it. So one endpoint of a
// test reaches a node from many addresses, a peer can be made far away (every datagram held for a
// while each way), and the forwarder can go silent to make a peer vanish without a word.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "quic/endpoint_addr.hpp"

namespace yav::quic::testing {

// Whether `d` is a Retry (QUIC version 1).
inline bool is_retry(std::span<const std::uint8_t> d) {
  return d.size() >= 5 && (d[0] & 0xf0) == 0xf0 && d[1] == 0 && d[2] == 0 && d[3] == 0 && d[4] == 1;
}

class UdpForwarder {
 public:
  // One lane per source address ("127.0.0.2", ...), each to `target`, an IPv4 address. With
  // `stall`, a lane passes its client's first packet and nothing after the target's first answer
  // either way: a handshake begun through it never ends. A Retry that asks the client to prove
  // its address is passed back, and the client's answer to it, so that the handshake the client
  // then begins stalls in its place. Every datagram is held for `delay` before it goes on, either
  // way.
  UdpForwarder(const quic::SocketAddr& target, const std::vector<std::string>& sources,
               bool stall = false, std::chrono::milliseconds delay = {})
      : stop_(::eventfd(0, EFD_CLOEXEC)), stall_(stall), delay_(delay) {
    for (const auto& source : sources) {
      Lane lane;
      lane.front = bound_socket("127.0.0.1");
      lane.back = bound_socket(source);
      sockaddr_storage to{};
      const socklen_t len = target.to_sockaddr(to);
      EXPECT_EQ(::connect(lane.back.get(), reinterpret_cast<sockaddr*>(&to), len), 0);
      sockaddr_in front{};
      socklen_t front_len = sizeof front;
      EXPECT_EQ(::getsockname(lane.front.get(), reinterpret_cast<sockaddr*>(&front), &front_len),
                0);
      lane.front_addr = quic::SocketAddr::v4_loopback(ntohs(front.sin_port));
      lanes_.push_back(std::move(lane));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~UdpForwarder() {
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(stop_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    thread_.join();
  }

  // Where lane `i` takes datagrams.
  quic::SocketAddr front(std::size_t i) const { return lanes_.at(i).front_addr; }
  std::size_t lanes() const { return lanes_.size(); }
  // From now on nothing passes either way.
  void go_silent() { silent_ = true; }
  // The Retries that came back from the target, whether or not they were passed on.
  std::size_t retries() const { return retries_; }

 private:
  struct Lane {
    base::UniqueFd front;
    base::UniqueFd back;
    quic::SocketAddr front_addr;
    sockaddr_storage client{};
    socklen_t client_len = 0;
    bool passed = false;   // a datagram of the client went on since the target last answered
    bool stalled = false;  // the target answered with more than a Retry
  };
  // A datagram held until `due`: towards the target, or back to the lane's client.
  struct Held {
    std::chrono::steady_clock::time_point due;
    std::size_t lane;
    bool onward;
    std::vector<std::uint8_t> bytes;
  };

  static base::UniqueFd bound_socket(const std::string& ip) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &at.sin_addr), 1) << ip;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << ip;
    return fd;
  }

  void pass(const Held& held) {
    Lane& lane = lanes_[held.lane];
    if (held.onward) {
      (void)::send(lane.back.get(), held.bytes.data(), held.bytes.size(), 0);
    } else {
      (void)::sendto(lane.front.get(), held.bytes.data(), held.bytes.size(), 0,
                     reinterpret_cast<sockaddr*>(&lane.client), lane.client_len);
    }
  }

  void run() {
    std::vector<pollfd> fds;
    fds.push_back({stop_.get(), POLLIN, 0});
    for (const auto& lane : lanes_) {
      fds.push_back({lane.front.get(), POLLIN, 0});
      fds.push_back({lane.back.get(), POLLIN, 0});
    }
    std::array<std::uint8_t, 65536> buf{};
    // Every datagram is held equally long, so they fall due in the order they came.
    std::deque<Held> held;
    const auto take = [&](std::size_t lane, bool onward, ssize_t n) {
      Held one{std::chrono::steady_clock::now() + delay_, lane, onward,
               std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)};
      if (delay_.count() == 0) {
        pass(one);
      } else {
        held.push_back(std::move(one));
      }
    };
    for (;;) {
      int wait_ms = -1;
      if (!held.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            held.front().due - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      }
      if (::poll(fds.data(), fds.size(), wait_ms) < 0) continue;
      if (fds[0].revents != 0) return;
      for (std::size_t i = 0; i < lanes_.size(); ++i) {
        Lane& lane = lanes_[i];
        if (fds[1 + 2 * i].revents != 0) {  // an error is read, and so cleared, too
          lane.client_len = sizeof lane.client;
          const ssize_t n = ::recvfrom(lane.front.get(), buf.data(), buf.size(), 0,
                                       reinterpret_cast<sockaddr*>(&lane.client), &lane.client_len);
          if (n > 0 && !silent_ && !(stall_ && (lane.passed || lane.stalled))) {
            take(i, true, n);
            lane.passed = true;
          }
        }
        if (fds[2 + 2 * i].revents != 0) {
          const ssize_t n = ::recv(lane.back.get(), buf.data(), buf.size(), 0);
          const bool retry = n > 0 && is_retry(std::span(buf.data(), static_cast<std::size_t>(n)));
          if (retry) ++retries_;
          if (stall_ && n > 0) {
            lane.passed = false;
            if (!retry) lane.stalled = true;
          }
          if (n > 0 && !silent_ && !lane.stalled && lane.client_len != 0) take(i, false, n);
        }
      }
      while (!held.empty() && held.front().due <= std::chrono::steady_clock::now()) {
        if (!silent_) pass(held.front());
        held.pop_front();
      }
    }
  }

  base::UniqueFd stop_;
  std::vector<Lane> lanes_;
  const bool stall_;
  const std::chrono::milliseconds delay_;
  std::atomic<bool> silent_{false};
  std::atomic<std::size_t> retries_{0};
  std::thread thread_;
};

}  // namespace yav::quic::testing
