#include "pairing/gate.hpp"

namespace yav::pairing {

std::optional<PairingGate::Held> PairingGate::try_enter() {
  auto permit = permit_.try_acquire();
  if (!permit) return std::nullopt;
  return Held(std::move(*permit), &limiter_);
}

quic::Task<std::optional<PairingGate::Held>> PairingGate::enter_within(
    std::chrono::steady_clock::duration bound) {
  auto permit = co_await quic::with_timeout(permit_.acquire(), bound);
  if (!permit) co_return std::nullopt;
  co_return Held(std::move(*permit), &limiter_);
}

}  // namespace yav::pairing
