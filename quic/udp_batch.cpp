/*
 * Moves UDP datagrams in batches through sendmmsg and recvmmsg, and asks the route for the payload
 * limit on loopback. The sender packs runs of datagrams into segmented messages and walks the list
 * until each one is sent, dropped or blocked by a full socket. The receiver does the reverse,
 * cutting each coalesced message back into datagrams that point into its own buffer. Both reuse
 * member arrays between calls, so one object can't serve two calls at once.
 */
#include "quic/udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/unique_fd.hpp"

namespace yav::quic::detail {

namespace {

// UDP payload limits of one unfragmented datagram: IPv4's 16-bit total length, and IPv6's
// 16-bit payload length as Linux applies it (the fixed header counted in).
constexpr std::size_t kMaxV4Payload = 65'535 - 20 - 8;
constexpr std::size_t kMaxV6Payload = 65'535 - 40 - 8;

}  // namespace

void enable_receive_offload(int fd) {
  int one = 1;
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
}

// Each failure gives 0, the same answer as for an address that isn't loopback. With an MTU of
// 65536, IPv4 gives 65536 - 28 = 65508, capped to 65507, and IPv6 gives 65488, capped to 65487.
std::size_t local_route_payload(const SocketAddr& remote) {
  if (!remote.is_loopback()) return 0;
  // A connected socket learns the route's MTU without sending anything.
  base::UniqueFd fd(::socket(remote.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return 0;
  sockaddr_storage ss{};
  const socklen_t len = remote.to_sockaddr(ss);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return 0;
  int mtu = 0;
  socklen_t mtu_len = sizeof mtu;
  const int got = remote.v6 ? ::getsockopt(fd.get(), IPPROTO_IPV6, IPV6_MTU, &mtu, &mtu_len)
                            : ::getsockopt(fd.get(), IPPROTO_IP, IP_MTU, &mtu, &mtu_len);
  const std::size_t headers = remote.v6 ? 40 + 8 : 20 + 8;
  if (got != 0 || mtu <= 0 || static_cast<std::size_t>(mtu) <= headers) return 0;
  return std::min(static_cast<std::size_t>(mtu) - headers,
                  remote.v6 ? kMaxV6Payload : kMaxV4Payload);
}

// Each round of the outer loop builds up to kMaxMessages messages, submits them and advances by
// what the kernel took, so a partial send resumes at the first message left over.
UdpSender::Outcome UdpSender::send(int fd, const SocketAddr& to,
                                   std::span<const std::uint8_t> bytes,
                                   std::span<const std::size_t> sizes) {
  sockaddr_storage addr{};
  const socklen_t addr_len = to.to_sockaddr(addr);
  std::size_t next = 0;  // first datagram not yet handed to the kernel
  std::size_t offset = 0;
  while (next < sizes.size()) {
    // Messages from `next` on: a run of equal datagrams (the last may be shorter) rides in one
    // segmented message; anything else goes alone.
    std::size_t count = 0;
    std::size_t d = next;
    std::size_t at = offset;
    while (d < sizes.size() && count < kMaxMessages) {
      const std::size_t seg = sizes[d];
      std::size_t run = 1;
      std::size_t run_bytes = seg;
      if (segmentation_) {
        // A run takes datagrams no larger than its first and ends after a shorter one, since the
        // kernel cuts at a fixed size and only the last piece may be short. Sizes 1200, 1200, 500,
        // 1200 give one message of 2900 bytes and then one of 1200. At 1200 bytes each, the byte
        // limit stops a run at 54 datagrams.
        while (d + run < sizes.size() && run < kMaxSegments && sizes[d + run] <= seg &&
               run_bytes + sizes[d + run] <= kMaxSegmentedBytes) {
          run_bytes += sizes[d + run];
          ++run;
          if (sizes[d + run - 1] < seg) break;
        }
      }
      iovs_[count] = {const_cast<std::uint8_t*>(bytes.data() + at), run_bytes};
      msghdr& msg = msgs_[count].msg_hdr;
      msg = {};
      msg.msg_name = &addr;
      msg.msg_namelen = addr_len;
      msg.msg_iov = &iovs_[count];
      msg.msg_iovlen = 1;
      // The control data tells the kernel where to cut; a lone datagram goes without it.
      if (run > 1) {
        msg.msg_control = controls_[count].bytes;
        msg.msg_controllen = sizeof controls_[count].bytes;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto seg16 = static_cast<std::uint16_t>(seg);
        std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
      }
      datagrams_[count] = run;
      ++count;
      d += run;
      at += run_bytes;
    }
    int sent;
    do {
      sent =
          ::sendmmsg(fd, msgs_.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // sendmmsg reports an error only when the first message fails, so errno belongs to msgs_[0].
    // If a later one fails, the call returns the count before it and the next round meets the
    // error.
    if (sent < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return Outcome::would_block;
      if (datagrams_[0] > 1 && (err == EIO || err == EINVAL || err == EOPNOTSUPP)) {
        segmentation_ = false;  // no segmentation offload here: send them one by one
        // Neither next nor offset has moved, so the same datagrams are rebuilt as single messages.
        // Runs are then 1 long, and this branch can't be taken again.
        continue;
      }
      sent = 1;  // this message cannot go (unreachable, too large): lost like any other
    }
    // Messages carry differing numbers of datagrams, so progress is counted through datagrams_. A
    // refused message loses its whole run.
    for (int m = 0; m < sent; ++m) {
      for (std::size_t k = 0; k < datagrams_[m]; ++k) offset += sizes[next++];
    }
  }
  return Outcome::sent;
}

// The 1 MiB buffer is left uninitialised, as the kernel writes the bytes before they are read. The
// vector may still grow past its reserve when trains are long.
UdpReceiver::UdpReceiver()
    : buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kMessages * kMessageBytes)) {
  datagrams_.reserve(kMessages * 4);
}

std::span<const UdpReceiver::Datagram> UdpReceiver::receive(int fd) {
  datagrams_.clear();
  full_ = false;
  // The headers are rebuilt for each call because the kernel overwrites the name and control
  // lengths with what it actually stored.
  for (std::size_t i = 0; i < kMessages; ++i) {
    iovs_[i] = {buffer_.get() + i * kMessageBytes, kMessageBytes};
    msghdr& msg = msgs_[i].msg_hdr;
    msg = {};
    msg.msg_iov = &iovs_[i];
    msg.msg_iovlen = 1;
    msg.msg_name = &froms_[i];
    msg.msg_namelen = sizeof(sockaddr_storage);
    msg.msg_control = controls_[i].bytes;
    msg.msg_controllen = sizeof controls_[i].bytes;
  }
  int n;
  do {
    n = ::recvmmsg(fd, msgs_.data(), kMessages, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  // Errors look the same as an empty socket; last() is then empty too, as the list was cleared
  // above.
  if (n <= 0) return {};
  full_ = static_cast<std::size_t>(n) == kMessages;
  for (int i = 0; i < n; ++i) {
    msghdr& msg = msgs_[i].msg_hdr;
    const std::size_t len = msgs_[i].msg_len;
    // Without a UDP_GRO record the message is one datagram, so the segment is the full length.
    std::size_t seg = len;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int gro = 0;
        std::memcpy(&gro, CMSG_DATA(cm), sizeof gro);
        if (gro > 0) seg = static_cast<std::size_t>(gro);
      }
    }
    const auto from = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&froms_[i]));
    const std::uint8_t* base = buffer_.get() + static_cast<std::size_t>(i) * kMessageBytes;
    // A length of 2900 with segment 1200 gives 1200, 1200 and 500 bytes. A message of length zero
    // yields no datagram.
    for (std::size_t at = 0; at < len; at += seg) {
      datagrams_.push_back({from, std::span(base + at, std::min(seg, len - at))});
    }
  }
  return datagrams_;
}

}  // namespace yav::quic::detail
