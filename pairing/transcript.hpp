#pragma once

// The pairing ceremony's use of SPAKE2: identities bound to everything both sides know about the
// ceremony, and key-confirmation tags. The joiner (initiator) plays side A, the seed holder
// (responder) side B; the shared key keys the tags and nothing else. Pure steps on values owned
// by one ceremony.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pairing/spake.hpp"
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

struct SpakeError {
  struct ConfirmFailed {
    bool operator==(const ConfirmFailed&) const = default;
  };
  struct Handshake {
    std::string text;  // why the SPAKE2 step refused the peer's message
    bool operator==(const Handshake&) const = default;
  };
  std::variant<ConfirmFailed, Handshake> error;

  // "key confirmation failed — pairing aborted" or "SPAKE2 handshake failed: <text>"
  [[nodiscard]] std::string display() const;
  bool operator==(const SpakeError&) const = default;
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

struct InitiatorSpake {
  SpakeRun side;
  PairingTranscript transcript;
  SpakeMsg msg_a;
};

struct InitiatorStart {
  InitiatorSpake state;
  SpakeMsg msg_a;  // to send in Spake1
};

struct ResponderSpake {
  PairingTranscript transcript;
  SpakeKey key;
  std::vector<std::uint8_t> msg_a;  // as received
  SpakeMsg msg_b;

  ResponderSpake(PairingTranscript transcript, const SpakeKey& key, std::vector<std::uint8_t> msg_a,
                 const SpakeMsg& msg_b);
  ResponderSpake(ResponderSpake&& other) noexcept;
  ResponderSpake& operator=(ResponderSpake&&) = delete;
  ~ResponderSpake();  // wipes the key
};

struct ResponderStart {
  ResponderSpake state;
  SpakeMsg msg_b;            // to send in Spake2
  ConfirmTag responder_tag;  // to send in Spake2
};

// The code text is the password. Cannot fail.
[[nodiscard]] InitiatorStart start_initiator_spake(const PairingTranscript& transcript,
                                                   std::string_view code);
// Finishes side A with msgB, checks the responder's tag (ConfirmFailed on a mismatch), and gives
// the initiator's tag to send in Confirm.
[[nodiscard]] std::expected<ConfirmTag, SpakeError> finish_initiator_spake(
    InitiatorSpake state, std::span<const std::uint8_t> msg_b,
    std::span<const std::uint8_t> responder_tag);
// Starts and finishes side B with msgA (Handshake on a refused message).
[[nodiscard]] std::expected<ResponderStart, SpakeError> start_responder_spake(
    const PairingTranscript& transcript, std::string_view code,
    std::span<const std::uint8_t> msg_a);
[[nodiscard]] std::expected<void, SpakeError> verify_initiator_confirm(
    ResponderSpake state, std::span<const std::uint8_t> initiator_tag);

}  // namespace yav::pairing
