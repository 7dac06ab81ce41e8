/*
 * Carries the four SPAKE2 steps of a pairing as plain functions that pass state by value. The
 * initiator's start gives msg_a; the responder's start finishes its side at once and returns msg_b
 * with a tag; the initiator's finish checks that tag before making its own, which
 * verify_initiator_confirm then checks. Each state is moved into the step that ends it, so its
 * secrets are wiped when that step returns.
 */
#include "pairing/spake.hpp"

#include <sodium.h>

#include <utility>

#include "pairing/bytes.hpp"

namespace yav::pairing {
namespace {

SpakeError confirm_failed() { return SpakeError{SpakeError::ConfirmFailed{}}; }

}  // namespace

std::string SpakeError::display() const {
  if (const auto* handshake = std::get_if<Handshake>(&error)) {
    return "SPAKE2 handshake failed: " + handshake->text;
  }
  return "key confirmation failed — pairing aborted";
}

ResponderSpake::ResponderSpake(PairingTranscript transcript, const SpakeKey& key,
                               std::vector<std::uint8_t> msg_a, const SpakeMsg& msg_b)
    : transcript(std::move(transcript)), key(key), msg_a(std::move(msg_a)), msg_b(msg_b) {}

// Moving a std::array only copies its bytes, so the source's key must be wiped by hand or it would
// stay in the moved-from object.
ResponderSpake::ResponderSpake(ResponderSpake&& other) noexcept
    : transcript(std::move(other.transcript)),
      key(other.key),
      msg_a(std::move(other.msg_a)),
      msg_b(other.msg_b) {
  sodium_memzero(other.key.data(), other.key.size());
}

ResponderSpake::~ResponderSpake() { sodium_memzero(key.data(), key.size()); }

InitiatorStart start_initiator_spake(const PairingTranscript& transcript, std::string_view code) {
  const auto id_a = spake_identity(transcript, PairingRole::Initiator);
  const auto id_b = spake_identity(transcript, PairingRole::Responder);
  SpakeRun side = SpakeRun::start(SpakeSide::A, text_bytes(code), id_a, id_b);
  const SpakeMsg msg_a = side.message();
  return InitiatorStart{InitiatorSpake{std::move(side), transcript, msg_a}, msg_a};
}

std::expected<ConfirmTag, SpakeError> finish_initiator_spake(
    InitiatorSpake state, std::span<const std::uint8_t> msg_b,
    std::span<const std::uint8_t> responder_tag) {
  auto key = state.side.finish(msg_b);
  if (!key) return std::unexpected(SpakeError{SpakeError::Handshake{std::move(key.error())}});
  const bool believed = verify_confirm_tag(state.transcript, *key, PairingRole::Responder,
                                           state.msg_a, msg_b, responder_tag);
  // Starts as the failure, so a refused tag and a good one both pass through the key wipe below
  // before returning.
  std::expected<ConfirmTag, SpakeError> outcome = std::unexpected(confirm_failed());
  if (believed) {
    outcome = confirm_tag(state.transcript, *key, PairingRole::Initiator, state.msg_a, msg_b);
  }
  sodium_memzero(key->data(), key->size());
  return outcome;
}

std::expected<ResponderStart, SpakeError> start_responder_spake(
    const PairingTranscript& transcript, std::string_view code,
    std::span<const std::uint8_t> msg_a) {
  const auto id_a = spake_identity(transcript, PairingRole::Initiator);
  const auto id_b = spake_identity(transcript, PairingRole::Responder);
  const SpakeRun side = SpakeRun::start(SpakeSide::B, text_bytes(code), id_a, id_b);
  // Side B already has msg_a in hand, so it can finish at once and keep only the key; its secret
  // scalar dies with `side` here.
  auto key = side.finish(msg_a);
  if (!key) return std::unexpected(SpakeError{SpakeError::Handshake{std::move(key.error())}});
  const SpakeMsg& msg_b = side.message();
  const ConfirmTag tag = confirm_tag(transcript, *key, PairingRole::Responder, msg_a, msg_b);
  ResponderSpake state(transcript, *key, std::vector<std::uint8_t>(msg_a.begin(), msg_a.end()),
                       msg_b);
  // The state holds its own copy of the key; this one sits in a plain array that no destructor
  // wipes.
  sodium_memzero(key->data(), key->size());
  return ResponderStart{std::move(state), msg_b, tag};
}

std::expected<void, SpakeError> verify_initiator_confirm(
    ResponderSpake state, std::span<const std::uint8_t> initiator_tag) {
  // The tag is recomputed over msg_a as received and the msg_b that was sent, so both ends must
  // have seen the same messages.
  if (!verify_confirm_tag(state.transcript, state.key, PairingRole::Initiator, state.msg_a,
                          state.msg_b, initiator_tag)) {
    return std::unexpected(confirm_failed());
  }
  return {};
}

}  // namespace yav::pairing
