#pragma once

// How many incoming peer connections a net host holds at once, before and after they are
// registered: the limits, and the counts every incoming connection is admitted against before
// any handshake work is done for it. A stranger needs no key or code to open connections, so
// without these a node keeps every one it is sent.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "quic/endpoint_addr.hpp"

namespace yav::nethost {

// Far beyond what a mesh of tens of peers holds; only tests shrink them.
inline constexpr std::uint64_t kMaxIncomingConns = 1024;
inline constexpr std::uint64_t kMaxConnsPerAddress = 64;
inline constexpr std::uint64_t kMaxUnprovenConns = 128;

struct ConnLimits {
  // Incoming connections held at once, from their first packet until they close.
  std::uint64_t max_conns = kMaxIncomingConns;
  // Of those, from one source address (any port).
  std::uint64_t max_per_address = kMaxConnsPerAddress;
  // Of those, still in their handshake, their membership proof or a pairing ceremony.
  std::uint64_t max_unproven = kMaxUnprovenConns;
};

// The close reasons a refused connection's peer reads.
inline constexpr std::string_view kRefusedTooMany = "too many connections";
inline constexpr std::string_view kRefusedTooManyFromAddress =
    "too many connections from this address";
inline constexpr std::string_view kRefusedTooManyUnproven = "too many connections not yet proven";

class ConnAdmission;

// An admitted connection's place in the counts, given back when the ticket goes. An empty one
// (a dialed connection's) counts nothing.
class ConnTicket {
 public:
  ConnTicket() = default;
  ConnTicket(ConnTicket&& other) noexcept;
  ConnTicket& operator=(ConnTicket&& other) noexcept;
  ConnTicket(const ConnTicket&) = delete;
  ConnTicket& operator=(const ConnTicket&) = delete;
  ~ConnTicket();

  // The connection is registered: it stops counting as unproven.
  void proven();

 private:
  friend class ConnAdmission;
  using AddressKey = std::pair<bool, std::array<std::uint8_t, 16>>;
  ConnTicket(std::shared_ptr<ConnAdmission> admission, AddressKey address)
      : admission_(std::move(admission)), address_(address), unproven_(true) {}
  void release();

  std::shared_ptr<ConnAdmission> admission_;
  AddressKey address_{};
  bool unproven_ = false;
};

class ConnAdmission : public std::enable_shared_from_this<ConnAdmission> {
 public:
  explicit ConnAdmission(const ConnLimits& limits) : limits_(limits) {}

  // A ticket for a connection from `from`, or the close reason it is refused with. Any thread.
  [[nodiscard]] std::expected<ConnTicket, std::string_view> admit(const quic::SocketAddr& from);

  struct Counts {
    std::uint64_t conns = 0;
    std::uint64_t unproven = 0;
    std::size_t addresses = 0;  // source addresses with a connection held
  };
  [[nodiscard]] Counts counts();

 private:
  friend class ConnTicket;
  void release(const ConnTicket::AddressKey& address, bool unproven);
  void mark_proven();

  const ConnLimits limits_;
  std::mutex mutex_;
  std::uint64_t conns_ = 0;
  std::uint64_t unproven_ = 0;
  // An address leaves when its last connection does, so the map holds only live sources.
  std::map<ConnTicket::AddressKey, std::uint64_t> per_address_;
};

}  // namespace yav::nethost
