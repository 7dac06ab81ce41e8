#pragma once

// What binds a pairing ceremony's SPAKE2 run to the ceremony: the transcript both sides build,
// the SPAKE2 identities made from it, and the key-confirmation tags. Pure functions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pairing/spake2.hpp"
#include "proto/identity.hpp"

namespace yav::pairing {

inline constexpr std::size_t kTagLen = 32;
using ConfirmTag = std::array<std::uint8_t, kTagLen>;

enum class PairingRole { Initiator, Responder };

// What both sides bind the run to; equal on both sides unless something was tampered with.
struct PairingTranscript {
  std::string subnet;       // from the Hello
  std::uint64_t epoch = 0;  // from the Announce
  std::uint64_t step = 0;   // from the Hello
  proto::PublicKey initiator;
  proto::PublicKey responder;
};

// label || lp(role word) || lp(subnet) || lp(be64 epoch) || lp(be64 step) || lp(initiator key)
// || lp(responder key), where lp(x) is x's length as a big-endian u32 followed by x.
[[nodiscard]] std::vector<std::uint8_t> spake_identity(const PairingTranscript& transcript,
                                                       PairingRole role);

// HMAC-SHA-256 under the shared key of label || the sender's role word || lp(msgA) || lp(msgB)
// || lp(subnet) || be64 epoch || be64 step || initiator key || responder key.
[[nodiscard]] ConfirmTag confirm_tag(const PairingTranscript& transcript, const SpakeKey& key,
                                     PairingRole sender, std::span<const std::uint8_t> msg_a,
                                     std::span<const std::uint8_t> msg_b);
// In constant time; a received tag that is not 32 bytes never matches.
[[nodiscard]] bool verify_confirm_tag(const PairingTranscript& transcript, const SpakeKey& key,
                                      PairingRole sender, std::span<const std::uint8_t> msg_a,
                                      std::span<const std::uint8_t> msg_b,
                                      std::span<const std::uint8_t> received);

}  // namespace yav::pairing
