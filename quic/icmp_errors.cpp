/*
 * Turns the kernel's queued ICMP errors into address and text pairs: the option set by
 * enable_error_queue makes the kernel queue them, and drain_error_queue later takes them off one
 * message at a time until a read fails.
 */
#include "quic/icmp_errors.hpp"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace yav::quic::detail {

// The result of setsockopt is dropped: if the kernel refuses the option, the socket still works
// but ICMP errors are not queued for draining.
void enable_error_queue(int fd, bool v6) {
  int one = 1;
  if (v6) {
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one);
  } else {
    (void)::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof one);
  }
}

std::vector<Unreachable> drain_error_queue(int fd) {
  std::vector<Unreachable> out;
  for (;;) {
    // Set up afresh on each pass, because recvmsg overwrites msg_namelen and msg_controllen with
    // the lengths it actually filled.
    sockaddr_storage to{};
    std::uint8_t head[64];  // the start of the datagram that bounced; unused
    iovec iov{head, sizeof head};
    alignas(cmsghdr) std::uint8_t control[512];
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_DONTWAIT makes an empty queue end the loop instead of blocking the calling thread.
    if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno == EINTR) continue;
      return out;  // empty (EAGAIN), or nothing more to learn
    }
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      const bool v4_report = cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_RECVERR;
      const bool v6_report = cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_RECVERR;
      if (!v4_report && !v6_report) continue;
      sock_extended_err err;
      std::memcpy(&err, CMSG_DATA(cm), sizeof err);
      const bool from_network =
          err.ee_origin == SO_EE_ORIGIN_ICMP || err.ee_origin == SO_EE_ORIGIN_ICMP6;
      // A datagram too large for the path is for MTU discovery, not a dead address.
      if (!from_network || err.ee_errno == EMSGSIZE || msg.msg_namelen == 0) continue;
      // For an error-queue read, the kernel puts the bounced datagram's original destination in
      // `to`, not the router or host that sent the ICMP message.
      out.push_back({SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&to)),
                     std::string("unreachable: ") + std::strerror(static_cast<int>(err.ee_errno))});
    }
  }
}

}  // namespace yav::quic::detail
