#include "bench/udp_lanes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "bench/bench_node.hpp"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace yav::bench {

namespace {

// Datagrams taken and sent in one call, each up to a coalesced 64 KiB.
constexpr std::size_t kBatch = 16;
constexpr std::size_t kBufferBytes = 1 << 16;
// Room for a burst of the road in each socket's buffers.
constexpr int kSocketBuffer = 8 << 20;

base::UniqueFd bound_socket(const std::string& ip) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) fail("lane socket: " + std::string(std::strerror(errno)));
  for (const int option : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    // Without the privilege the plain options take what the system allows.
    if (::setsockopt(fd.get(), SOL_SOCKET, option, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      (void)::setsockopt(fd.get(), SOL_SOCKET, option == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF,
                         &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_UDP, UDP_GRO, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip.c_str(), &at.sin_addr) != 1) fail("lane address " + ip);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    fail("lane bind " + ip + ": " + std::strerror(errno));
  }
  return fd;
}

// One batch of datagrams: taken from one socket, then sent on through another as they came, each
// with the segment size it was coalesced from.
class Batch {
 public:
  Batch() : buffers_(kBatch * kBufferBytes) {}

  // Takes what waits on `fd`; how many datagrams. The sender of the last one is kept in `from`.
  int take(int fd, sockaddr_storage& from, socklen_t& from_len) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov_[i] = {buffers_.data() + i * kBufferBytes, kBufferBytes};
      msgs_[i] = {};
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
      msgs_[i].msg_hdr.msg_name = &names_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof names_[i];
      msgs_[i].msg_hdr.msg_control = controls_[i].data();
      msgs_[i].msg_hdr.msg_controllen = controls_[i].size();
    }
    const int n = ::recvmmsg(fd, msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
      segments_[i] = 0;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs_[i].msg_hdr); cm != nullptr;
           cm = CMSG_NXTHDR(&msgs_[i].msg_hdr, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(cm), sizeof size);
          segments_[i] = static_cast<std::uint16_t>(size);
        }
      }
      lengths_[i] = msgs_[i].msg_len;
    }
    from = names_[n - 1];
    from_len = msgs_[n - 1].msg_hdr.msg_namelen;
    return n;
  }

  // Sends the `count` datagrams taken to `to` (none: the socket's connected peer). What the
  // socket cannot take now is dropped, as a full network drops it.
  void send(int fd, int count, const sockaddr_storage* to, socklen_t to_len) {
    for (int i = 0; i < count; ++i) {
      iov_[i].iov_len = lengths_[i];
      msgs_[i] = {};
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
      if (to != nullptr) {
        msgs_[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(to);
        msgs_[i].msg_hdr.msg_namelen = to_len;
      }
      if (segments_[i] != 0 && lengths_[i] > segments_[i]) {
        msgs_[i].msg_hdr.msg_control = controls_[i].data();
        msgs_[i].msg_hdr.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
        cmsghdr* cm = CMSG_FIRSTHDR(&msgs_[i].msg_hdr);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        std::memcpy(CMSG_DATA(cm), &segments_[i], sizeof segments_[i]);
      }
    }
    for (int sent = 0; sent < count;) {
      const int n = ::sendmmsg(fd, msgs_.data() + sent, static_cast<unsigned>(count - sent),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ++sent;  // the one that failed is dropped; the rest are tried
        continue;
      }
      sent += n;
    }
  }

 private:
  std::vector<std::uint8_t> buffers_;
  std::array<iovec, kBatch> iov_{};
  std::array<mmsghdr, kBatch> msgs_{};
  std::array<sockaddr_storage, kBatch> names_{};
  std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(int))>, kBatch> controls_{};
  std::array<std::uint16_t, kBatch> segments_{};
  std::array<std::size_t, kBatch> lengths_{};
};

}  // namespace

UdpLanes::UdpLanes(const quic::SocketAddr& target, const std::vector<std::string>& sources)
    : stop_(::eventfd(0, EFD_CLOEXEC)) {
  for (const auto& source : sources) {
    auto lane = std::make_unique<Lane>();
    lane->front = bound_socket("127.0.0.1");
    lane->back = bound_socket(source);
    sockaddr_storage to{};
    const socklen_t len = target.to_sockaddr(to);
    if (::connect(lane->back.get(), reinterpret_cast<sockaddr*>(&to), len) != 0) {
      fail("lane connect: " + std::string(std::strerror(errno)));
    }
    sockaddr_in front{};
    socklen_t front_len = sizeof front;
    (void)::getsockname(lane->front.get(), reinterpret_cast<sockaddr*>(&front), &front_len);
    lane->front_addr = quic::SocketAddr::v4_loopback(ntohs(front.sin_port));
    lanes_.push_back(std::move(lane));
  }
  for (auto& lane : lanes_) lane->thread = std::thread([this, l = lane.get()] { run(*l); });
}

UdpLanes::~UdpLanes() {
  const std::uint64_t one = 1;
  (void)::write(stop_.get(), &one, sizeof one);
  for (auto& lane : lanes_) lane->thread.join();
}

void UdpLanes::run(Lane& lane) {
  Batch batch;
  sockaddr_storage client{};
  socklen_t client_len = 0;
  std::array<pollfd, 3> fds{pollfd{lane.front.get(), POLLIN, 0}, pollfd{lane.back.get(), POLLIN, 0},
                            pollfd{stop_.get(), POLLIN, 0}};
  // A few batches one way, then a look the other way: neither direction waits long on the other.
  constexpr int kTurns = 4;
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[2].revents != 0) return;
    if ((fds[0].revents & POLLIN) != 0) {
      sockaddr_storage from{};
      socklen_t from_len = 0;
      for (int turn = 0; turn < kTurns; ++turn) {
        const int n = batch.take(lane.front.get(), from, from_len);
        if (n == 0) break;
        client = from;
        client_len = from_len;
        batch.send(lane.back.get(), n, nullptr, 0);
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      sockaddr_storage ignored{};
      socklen_t ignored_len = 0;
      for (int turn = 0; turn < kTurns; ++turn) {
        const int n = batch.take(lane.back.get(), ignored, ignored_len);
        if (n == 0) break;
        // Before the client wrote, nobody is there to answer.
        if (client_len != 0) batch.send(lane.front.get(), n, &client, client_len);
      }
    }
  }
}

}  // namespace yav::bench
