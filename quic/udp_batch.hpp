#pragma once

// Batched datagram I/O on a non-blocking UDP socket: many datagrams per system call, with the
// kernel's segmentation offload where it has it (private to quic/).

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quic/endpoint_addr.hpp"

namespace yav::quic::detail {

// Turns on receive offload (UDP_GRO), where the kernel hands a train of equal datagrams from
// one sender over in one read; without it the socket works as before.
void enable_receive_offload(int fd);

// The largest UDP payload the route to `remote` carries when that route never leaves this host
// (loopback, with the MTU the system reports for it); 0 for any other address, whose path MTU
// must be discovered.
std::size_t local_route_payload(const SocketAddr& remote);

class UdpSender {
 public:
  enum class Outcome { sent, would_block };
  // Sends the datagrams laid back to back in `bytes` (their sizes in order in `sizes`) to `to`,
  // several per system call. A datagram the kernel refuses is dropped, as the network might
  // (QUIC resends it). would_block: the socket's buffer is full and the datagrams from there on
  // were dropped; wait until the socket is writable before sending more.
  Outcome send(int fd, const SocketAddr& to, std::span<const std::uint8_t> bytes,
               std::span<const std::size_t> sizes);

 private:
  static constexpr std::size_t kMaxMessages = 64;
  // The kernel's limits on one segmented send: segments, and bytes under one UDP header.
  static constexpr std::size_t kMaxSegments = 64;
  static constexpr std::size_t kMaxSegmentedBytes = 65'487;
  struct Control {
    alignas(cmsghdr) std::uint8_t bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  bool segmentation_ = true;  // cleared for good once the kernel refuses it
  std::array<mmsghdr, kMaxMessages> msgs_{};
  std::array<iovec, kMaxMessages> iovs_{};
  std::array<Control, kMaxMessages> controls_{};
  std::array<std::size_t, kMaxMessages> datagrams_{};  // datagrams carried by each message
};

class UdpReceiver {
 public:
  struct Datagram {
    SocketAddr from;
    std::span<const std::uint8_t> bytes;
  };
  UdpReceiver();
  // Reads what is waiting, up to one batch of messages, and returns its datagrams (a train split
  // into its datagrams), valid until the next call; empty when nothing was waiting.
  std::span<const Datagram> receive(int fd);
  // The datagrams of the last receive, until the next.
  std::span<const Datagram> last() const { return datagrams_; }
  // Whether the last receive filled the whole batch (more may be waiting).
  bool batch_was_full() const { return full_; }

 private:
  static constexpr std::size_t kMessages = 16;
  static constexpr std::size_t kMessageBytes = 65'536;  // the largest datagram, or train of them
  struct Control {
    alignas(cmsghdr) std::uint8_t bytes[CMSG_SPACE(sizeof(int))];
  };
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::array<mmsghdr, kMessages> msgs_{};
  std::array<iovec, kMessages> iovs_{};
  std::array<sockaddr_storage, kMessages> froms_{};
  std::array<Control, kMessages> controls_{};
  std::vector<Datagram> datagrams_;
  bool full_ = false;
};

}  // namespace yav::quic::detail
