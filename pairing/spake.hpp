#pragma once

// The pairing ceremony's SPAKE2 steps: the joiner (initiator) plays side A and the seed holder
// (responder) side B, with the code text as the password and the two transcript identities; the
// shared key keys the confirmation tags and nothing else. The responder's tag is verified first,
// so an initiator with a wrong code learns it before sending a tag of its own. Pure steps on
// values owned by one ceremony.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pairing/spake2.hpp"
#include "pairing/transcript.hpp"

namespace yav::pairing {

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
