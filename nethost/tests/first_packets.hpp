#pragma once

// First packets of new clients and a sender that sends them in the names of other addresses
// (127.0.0.x) and never answers what comes back: what a stranger costs a node with one datagram
// for each connection attempt, whose answers go to someone else.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "net/endpoint.hpp"
#include "nethost/tests/nethost_support.hpp"
#include "quic/endpoint_addr.hpp"
#include "quic/tests/first_packets.hpp"
#include "quic/tests/udp_forwarder.hpp"

namespace yav::nethost::testing {

using Datagram = std::vector<std::uint8_t>;

// The ids of a long-header packet, or none for anything else.
struct LongHeaderIds {
  std::string dcid, scid;
};
inline std::optional<LongHeaderIds> long_header_ids(std::span<const std::uint8_t> d) {
  if (d.size() < 7 || !(d[0] & 0x80)) return std::nullopt;
  const std::size_t dlen = d[5];
  if (d.size() < 7 + dlen) return std::nullopt;
  const std::size_t slen = d[6 + dlen];
  if (d.size() < 7 + dlen + slen) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(d.data());
  return LongHeaderIds{std::string(p + 6, dlen), std::string(p + 7 + dlen, slen)};
}

using quic::testing::is_retry;

inline base::UniqueFd udp_socket_at(const std::string& ip) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &at.sin_addr), 1) << ip;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << ip;
  return fd;
}

// The first datagrams of `count` new clients dialing "yav-core/net/0".
inline std::vector<Datagram> first_packets(std::size_t count) {
  auto out = quic::testing::client_first_packets(count, std::string(net::kNetAlpn));
  EXPECT_EQ(out.size(), count);
  return out;
}

// Sends first packets to `target` from sockets of its own at the given addresses, and reads what
// the node answers them without ever replying.
class Spoofer {
 public:
  Spoofer(const quic::SocketAddr& target, const std::vector<std::string>& sources) {
    target_len_ = target.to_sockaddr(target_);
    for (const auto& source : sources) sockets_.push_back(udp_socket_at(source));
  }

  std::size_t sources() const { return sockets_.size(); }

  void send(std::size_t source, const Datagram& packet) {
    (void)::sendto(sockets_.at(source).get(), packet.data(), packet.size(), 0,
                   reinterpret_cast<const sockaddr*>(&target_), target_len_);
  }

  // Reads answers until the first packets with `scids` have each had one, or the bound passes.
  // True when they all had.
  bool wait_answered(const std::set<std::string>& scids) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    for (;;) {
      if (std::includes(answered_.begin(), answered_.end(), scids.begin(), scids.end())) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      read_answers(100);
    }
  }

  // Answers that were a Retry, of those read so far.
  std::size_t retries() const { return retries_; }

 private:
  void read_answers(int timeout_ms) {
    std::vector<pollfd> fds;
    for (const auto& s : sockets_) fds.push_back({s.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
    Datagram buf(65536);
    for (const auto& p : fds) {
      if (!p.revents) continue;
      for (;;) {
        const ssize_t n = ::recv(p.fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        const std::span d(buf.data(), static_cast<std::size_t>(n));
        // An answer is sent to the id the client chose for itself.
        if (const auto ids = long_header_ids(d)) answered_.insert(ids->dcid);
        if (is_retry(d)) ++retries_;
      }
    }
  }

  sockaddr_storage target_{};
  socklen_t target_len_ = 0;
  std::vector<base::UniqueFd> sockets_;
  std::set<std::string> answered_;
  std::size_t retries_ = 0;
};

inline std::string scid_of(const Datagram& packet) {
  const auto ids = long_header_ids(packet);
  EXPECT_TRUE(ids);
  return ids ? ids->scid : std::string();
}

}  // namespace yav::nethost::testing
