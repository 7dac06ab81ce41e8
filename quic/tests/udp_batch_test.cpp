/*
 * Sends batches of datagrams between real loopback sockets and checks that the receiver gives them
 * back with their sizes, bytes and order intact. The sender takes one contiguous buffer and a list
 * of sizes that cuts it up; the receiver may return several datagrams per call, so the tests poll
 * and count until the batch is complete. A last test compares the payload reported for a route
 * with the MTU of the loopback interface.
 */
#include "quic/udp_batch.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "base/unique_fd.hpp"

namespace yav::quic::detail {
namespace {

// A bound non-blocking socket on a loopback address, its port chosen by the system.
base::UniqueFd bound_socket(const SocketAddr& where, SocketAddr& local) {
  base::UniqueFd fd(
      ::socket(where.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd.valid());
  // Asks for 4 MiB because a whole batch is sent before the first read, up to 150 * 1000 = 150,000
  // bytes in one row, and a full queue drops datagrams. The kernel may grant less.
  int size = 4 << 20;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_storage ss{};
  socklen_t len = where.to_sockaddr(ss);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  // getsockname reads this as the room available and overwrites it with the length used, so it is
  // set back to the full size after bind. The call must follow bind, which picks the port.
  len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  local = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  return fd;
}

// Datagram i of `sizes` filled with bytes that name it and the position in it.
std::vector<std::uint8_t> datagram(std::size_t i, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  // Datagram 1 starts with 31, and byte 200 of datagram 2 is 262 % 251 = 11. As 251 is prime, the
  // first bytes differ among any 251 datagrams in a row, so a swap shows even between equal sizes.
  for (std::size_t k = 0; k < size; ++k) out[k] = static_cast<std::uint8_t>((i * 31 + k) % 251);
  return out;
}

TEST(UdpBatch, EveryDatagramArrivesWholeAndInOrder) {
  struct Row {
    const char* name;
    bool v6;
    std::vector<std::size_t> sizes;
  };
  auto repeat = [](std::size_t n, std::size_t size) { return std::vector<std::size_t>(n, size); };
  auto joined = [](std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Row rows[] = {
      {"one small datagram", false, {100}},
      {"a run of equal datagrams (one segmented send)", false, repeat(40, 1200)},
      {"a run whose last datagram is shorter", true, joined(repeat(20, 1452), {700})},
      {"mixed sizes break runs", false, {1452, 1452, 900, 1452, 1452, 1452, 64, 1300, 1300}},
      {"more equal datagrams than one segmented send carries", true, repeat(150, 1000)},
      {"more bytes than one segmented send carries", false, repeat(60, 1452)},
      {"more datagrams than one system call takes", false, repeat(200, 300)},
      {"the largest IPv4 datagram", false, {65'507, 10, 65'507}},
      {"the largest IPv6 datagram", true, {65'487, 65'487, 1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SocketAddr rx_addr, tx_addr;
    const auto where = row.v6 ? SocketAddr::v6_loopback(0) : SocketAddr::v4_loopback(0);
    auto rx = bound_socket(where, rx_addr);
    auto tx = bound_socket(where, tx_addr);
    // Set before anything is sent, so the kernel may hand over runs of datagrams merged into one
    // buffer, which the receiver has to split again.
    enable_receive_offload(rx.get());

    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < row.sizes.size(); ++i) {
      auto d = datagram(i, row.sizes[i]);
      bytes.insert(bytes.end(), d.begin(), d.end());
    }
    UdpSender sender;
    ASSERT_EQ(sender.send(tx.get(), rx_addr, bytes, row.sizes), UdpSender::Outcome::sent);

    UdpReceiver receiver;
    std::size_t next = 0;
    while (next < row.sizes.size()) {
      pollfd p{rx.get(), POLLIN, 0};
      // The limit of 5 s turns a lost datagram into a failure instead of a hang.
      ASSERT_EQ(::poll(&p, 1, 5000), 1) << "datagram " << next << " never came";
      for (const auto& d : receiver.receive(rx.get())) {
        // Keeps the index below in range should more datagrams come than were sent.
        ASSERT_LT(next, row.sizes.size());
        EXPECT_EQ(d.from, tx_addr);
        // Must stop the test on a mismatch: the comparison below reads as many expected bytes as
        // were received, and a longer datagram would run past their end.
        ASSERT_EQ(d.bytes.size(), row.sizes[next]) << "datagram " << next;
        EXPECT_TRUE(
            std::equal(d.bytes.begin(), d.bytes.end(), datagram(next, row.sizes[next]).begin()))
            << "datagram " << next;
        ++next;
      }
    }
  }
}

TEST(UdpBatch, ADatagramTheKernelRefusesIsDroppedAndTheRestGoOn) {
  SocketAddr rx_addr, tx_addr;
  auto rx = bound_socket(SocketAddr::v4_loopback(0), rx_addr);
  auto tx = bound_socket(SocketAddr::v4_loopback(0), tx_addr);
  // The middle one is larger than any UDP datagram can be.
  const std::vector<std::size_t> sizes = {500, 70'000, 600};
  std::vector<std::uint8_t> bytes(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}));
  UdpSender sender;
  // The outcome is still sent although 70,000 bytes exceed the 65,507 that IPv4 allows: a refused
  // datagram does not fail its batch, and the next one starts at offset 70,500.
  ASSERT_EQ(sender.send(tx.get(), rx_addr, bytes, sizes), UdpSender::Outcome::sent);
  UdpReceiver receiver;
  std::vector<std::size_t> got;
  while (got.size() < 2) {
    pollfd p{rx.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    for (const auto& d : receiver.receive(rx.get())) got.push_back(d.bytes.size());
  }
  EXPECT_EQ(got, (std::vector<std::size_t>{500, 600}));
}

std::size_t loopback_mtu() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq req{};
  // Copies at most IFNAMSIZ - 1 characters into a zeroed request, so the name stays terminated.
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  EXPECT_EQ(::ioctl(fd.get(), SIOCGIFMTU, &req), 0);
  return static_cast<std::size_t>(req.ifr_mtu);
}

TEST(UdpBatch, OnlyLoopbackRoutesHaveAKnownPayload) {
  struct Row {
    const char* address;
    bool known;
  };
  // The whole IPv4 loopback block counts, not just its usual first address; for other destinations
  // the answer is 0, meaning unknown.
  const Row rows[] = {
      {"127.0.0.1:9", true},  {"127.3.4.5:9", true}, {"[::1]:9", true},
      {"192.0.2.1:9", false}, {"10.1.2.3:9", false}, {"[2001:db8::1]:9", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    auto addr = SocketAddr::parse(row.address);
    ASSERT_TRUE(addr.has_value());
    const std::size_t payload = local_route_payload(*addr);
    if (!row.known) {
      EXPECT_EQ(payload, 0u);
      continue;
    }
    // The loopback interface's MTU less the headers, within what one datagram can be.
    const std::size_t headers = addr->v6 ? 48 : 28;
    // With the usual loopback MTU of 65,536, IPv4 leaves 65,508 and is capped at 65,507, while
    // IPv6 leaves 65,488 and is capped at 65,487. With a smaller MTU the first term decides.
    EXPECT_EQ(payload, std::min<std::size_t>(loopback_mtu() - headers, addr->v6 ? 65'487 : 65'507));
  }
}

}  // namespace
}  // namespace yav::quic::detail
