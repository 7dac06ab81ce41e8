#pragma once

// A UDP forwarder on loopback for the net host's tests: each lane takes datagrams at a port of
// 127.0.0.1 and sends them on to one target from a source address of its own (127.0.0.x), and
// sends the answers back to whoever last wrote to it. So one endpoint of a test reaches a node
// from many addresses, and the forwarder can go silent to make a peer vanish without a word.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "net/endpoint.hpp"
#include "nethost/quic_net_host.hpp"
#include "nethost/tests/first_packets.hpp"
#include "quic/endpoint_addr.hpp"

namespace yav::nethost::testing {

// The host's IPv4 loopback address, which lanes forward to.
inline quic::SocketAddr v4_of(const QuicNetHost& host) {
  for (const auto& at : net::endpoint_addr(host.endpoint()).direct_addresses) {
    if (!at.v6) return at;
  }
  ADD_FAILURE() << "the host has no IPv4 address";
  return {};
}

class UdpForwarder {
 public:
  // One lane per source address ("127.0.0.2", ...), each to `target`, an IPv4 address. With
  // `stall`, a lane passes its client's first packet and nothing after the target's first answer
  // either way: a handshake begun through it never ends. A Retry that asks the client to prove
  // its address is passed back, and the client's answer to it, so that the handshake the client
  // then begins stalls in its place.
  UdpForwarder(const quic::SocketAddr& target, const std::vector<std::string>& sources,
               bool stall = false)
      : stop_(::eventfd(0, EFD_CLOEXEC)), stall_(stall) {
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

  static base::UniqueFd bound_socket(const std::string& ip) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &at.sin_addr), 1) << ip;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << ip;
    return fd;
  }

  void run() {
    std::vector<pollfd> fds;
    fds.push_back({stop_.get(), POLLIN, 0});
    for (const auto& lane : lanes_) {
      fds.push_back({lane.front.get(), POLLIN, 0});
      fds.push_back({lane.back.get(), POLLIN, 0});
    }
    std::array<std::uint8_t, 65536> buf{};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      for (std::size_t i = 0; i < lanes_.size(); ++i) {
        Lane& lane = lanes_[i];
        if (fds[1 + 2 * i].revents != 0) {  // an error is read, and so cleared, too
          lane.client_len = sizeof lane.client;
          const ssize_t n = ::recvfrom(lane.front.get(), buf.data(), buf.size(), 0,
                                       reinterpret_cast<sockaddr*>(&lane.client), &lane.client_len);
          if (n > 0 && !silent_ && !(stall_ && (lane.passed || lane.stalled))) {
            (void)::send(lane.back.get(), buf.data(), n, 0);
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
          if (n > 0 && !silent_ && !lane.stalled && lane.client_len != 0) {
            (void)::sendto(lane.front.get(), buf.data(), n, 0,
                           reinterpret_cast<sockaddr*>(&lane.client), lane.client_len);
          }
        }
      }
    }
  }

  base::UniqueFd stop_;
  std::vector<Lane> lanes_;
  const bool stall_;
  std::atomic<bool> silent_{false};
  std::atomic<std::size_t> retries_{0};
  std::thread thread_;
};

}  // namespace yav::nethost::testing
