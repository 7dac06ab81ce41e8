#pragma once

// A node's pairing gate: the one-permit lock around its rate limiter and the records of the
// joiners its ceremonies took. A pairing responder holds it from its joiner's Hello until the
// joiner is recorded, so ceremonies of one node never overlap and each one sees every joiner
// recorded before it. Those that wait for it are let in in the order they came, so a newcomer
// never passes one already waiting. The gate must outlive every Held; any thread may enter.

#include <chrono>
#include <optional>
#include <utility>

#include "pairing/joiner_records.hpp"
#include "pairing/ratelimit.hpp"
#include "quic/runtime.hpp"
#include "quic/semaphore.hpp"

namespace yav::pairing {

class PairingGate {
 public:
  class Held {
   public:
    Held(Held&& other) noexcept = default;
    Held& operator=(Held&&) = delete;
    [[nodiscard]] RateLimiter& limiter() { return *limiter_; }

   private:
    friend class PairingGate;
    Held(quic::Semaphore::Permit permit, RateLimiter* limiter)
        : permit_(std::move(permit)), limiter_(limiter) {}
    quic::Semaphore::Permit permit_;
    RateLimiter* limiter_;
  };

  PairingGate() = default;
  PairingGate(const PairingGate&) = delete;
  PairingGate& operator=(const PairingGate&) = delete;

  // The gate, or none while another holder has it or others wait for it.
  [[nodiscard]] std::optional<Held> try_enter();
  // The gate once those before have had it, or none when `bound` passed first.
  [[nodiscard]] quic::Task<std::optional<Held>> enter_within(
      std::chrono::steady_clock::duration bound);
  // The joiners taken and not yet saved. Only the holder keeps one; any thread may read them.
  [[nodiscard]] JoinerRecords& records() { return records_; }

 private:
  quic::Semaphore permit_{1};
  RateLimiter limiter_;
  JoinerRecords records_;
};

}  // namespace yav::pairing
