#pragma once

// Where a joiner and a seed holder meet: the subnet name and a TOTP step turn into a meet
// endpoint key that both can compute. No secret enters it, so anyone who knows the subnet name
// can compute the key too: the meet only tells a joiner where to dial, and the ceremony that
// follows (SPAKE2 over a connection whose server key is checked) is what protects the seed.
// Pure functions; any thread may call them.

#include <array>
#include <cstdint>
#include <string_view>

#include "proto/identity.hpp"

namespace yav::pairing {

using RendezvousValue = std::array<std::uint8_t, 32>;

// SHA-256 of the value label, the name's length (u32 big-endian, its low 32 bits), the name's
// bytes and the step (u64 big-endian).
[[nodiscard]] RendezvousValue rendezvous_value(std::string_view subnet, std::uint64_t step);
// The values of the step before (0 at step 0), the step and the step after, in that order.
[[nodiscard]] std::array<RendezvousValue, 3> rendezvous_window(std::string_view subnet,
                                                               std::uint64_t step);
// The meet endpoint's key: the secret is SHA-256 of the id label and the value.
[[nodiscard]] proto::Identity rendezvous_id(const RendezvousValue& value);
// True when the steps differ by at most 1.
[[nodiscard]] bool step_within_window(std::uint64_t a, std::uint64_t b);

}  // namespace yav::pairing
