#pragma once

// A node's pairing gate: one ceremony at a time, with the rate limiter and the records of the
// joiners its ceremonies took behind it. A pairing responder holds it from its joiner's Hello
// until the joiner is recorded, so ceremonies of one node never overlap and each one sees every
// joiner recorded before it. Hellos that find it held wait their turn, by source: a Hello whose
// source (one IPv4 address, one IPv6 /64) already has a Hello waiting or holding the gate waits
// behind every other source's, so that many connections from one place cannot crowd out a joiner
// from another. The gate must outlive every Held; any thread may enter.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pairing/joiner_records.hpp"
#include "pairing/ratelimit.hpp"
#include "quic/endpoint.hpp"
#include "quic/runtime.hpp"
#include "quic/wakeup.hpp"

namespace yav::pairing {

class PairingGate {
 public:
  class Held {
   public:
    Held(Held&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held();
    [[nodiscard]] RateLimiter& limiter() { return gate_->limiter_; }

   private:
    friend class PairingGate;
    explicit Held(PairingGate* gate) : gate_(gate) {}
    PairingGate* gate_;
  };

  PairingGate() = default;
  PairingGate(const PairingGate&) = delete;
  PairingGate& operator=(const PairingGate&) = delete;

  // The gate, or none while another holder has it or others wait for it.
  [[nodiscard]] std::optional<Held> try_enter(std::string_view source = {});
  // The gate once this Hello's turn came, or none when `bound` passed first.
  [[nodiscard]] quic::Task<std::optional<Held>> enter_within(
      std::chrono::steady_clock::duration bound, std::string source = {});
  // For the holder: returns once another Hello waits for the gate, at once when one does.
  [[nodiscard]] quic::Task<void> until_awaited();
  // Hellos waiting for the gate.
  [[nodiscard]] std::size_t waiting() const;
  // The joiners taken and not yet saved. Only the holder keeps one; any thread may read them.
  [[nodiscard]] JoinerRecords& records() { return records_; }

 private:
  struct Waiter {
    std::string source;
    std::size_t rank;     // Hellos of its source waiting or holding when it came
    std::uint64_t order;  // when it came
    std::shared_ptr<quic::Wakeup> turn;
  };

  quic::Task<Held> take_turn(std::shared_ptr<quic::Wakeup> turn);
  void leave();
  void drop_gone();  // under mutex_

  mutable std::mutex mutex_;
  bool held_ = false;
  std::string holder_;  // the holder's source
  std::uint64_t arrivals_ = 0;
  std::vector<Waiter> waiters_;
  std::vector<std::shared_ptr<quic::Wakeup>> watching_;  // the holder's waits for a Hello
  RateLimiter limiter_;
  JoinerRecords records_;
};

// Where a connection comes from, as the gate takes turns: its IPv4 address (one mapped into IPv6
// too), or the /64 of its IPv6 address, one host's share.
[[nodiscard]] std::string gate_source(const quic::SocketAddr& from);
// Of the connection's path; empty when it has none.
[[nodiscard]] std::string gate_source(const quic::Connection& connection);

}  // namespace yav::pairing
