#pragma once

// UDP lanes on loopback for the benchmarks: each lane takes datagrams at a port of 127.0.0.1 and
// sends them on to one target from a source address of its own (any 127.x.y.z binds on Linux),
// and the answers back to whoever last wrote to it. So nodes of one process reach another node
// from as many source addresses, and networks, as a case needs. Each lane runs on a thread of
// its own and moves coalesced datagrams (GRO in, GSO out), so that it costs the road little
// beside the QUIC endpoints it joins.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "quic/endpoint_addr.hpp"

namespace yav::bench {

class UdpLanes {
 public:
  // One lane per source address ("127.0.1.1", ...), each to `target`, an IPv4 address. Fails the
  // run when a socket cannot be made.
  UdpLanes(const quic::SocketAddr& target, const std::vector<std::string>& sources);
  ~UdpLanes();
  UdpLanes(const UdpLanes&) = delete;
  UdpLanes& operator=(const UdpLanes&) = delete;

  // Where lane `i` takes datagrams.
  [[nodiscard]] quic::SocketAddr front(std::size_t i) const { return lanes_.at(i)->front_addr; }

 private:
  struct Lane {
    base::UniqueFd front;
    base::UniqueFd back;
    quic::SocketAddr front_addr;
    std::thread thread;
  };
  void run(Lane& lane);

  base::UniqueFd stop_;
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace yav::bench
