#include "pairing/transcript.hpp"

#include <sodium.h>

#include <utility>

namespace yav::pairing {
namespace {

constexpr std::string_view kIdentityLabel = "yav-core/pair/spake-id";
constexpr std::string_view kConfirmLabel = "yav-core/pair/key-confirm/0";
constexpr std::string_view kInitiatorWord = "initiator";
constexpr std::string_view kResponderWord = "responder";
static_assert(kIdentityLabel.size() == 22);
static_assert(kConfirmLabel.size() == 27);
static_assert(kInitiatorWord.size() == 9 && kResponderWord.size() == 9);

std::string_view role_word(PairingRole role) {
  return role == PairingRole::Initiator ? kInitiatorWord : kResponderWord;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::array<std::uint8_t, 8> be64(std::uint64_t value) {
  std::array<std::uint8_t, 8> out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * (out.size() - 1 - i)));
  }
  return out;
}

std::array<std::uint8_t, 4> be32(std::size_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_lp(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  append(out, be32(bytes.size()));
  append(out, bytes);
}

std::vector<std::uint8_t> tag_input(const PairingTranscript& t, PairingRole sender,
                                    std::span<const std::uint8_t> msg_a,
                                    std::span<const std::uint8_t> msg_b) {
  std::vector<std::uint8_t> input;
  append(input, bytes_of(kConfirmLabel));
  append(input, bytes_of(role_word(sender)));
  append_lp(input, msg_a);
  append_lp(input, msg_b);
  append_lp(input, bytes_of(t.subnet));
  append(input, be64(t.epoch));
  append(input, be64(t.step));
  append(input, t.initiator.bytes());
  append(input, t.responder.bytes());
  return input;
}

SpakeError confirm_failed() { return SpakeError{SpakeError::ConfirmFailed{}}; }

}  // namespace

std::string SpakeError::display() const {
  if (const auto* handshake = std::get_if<Handshake>(&error)) {
    return "SPAKE2 handshake failed: " + handshake->text;
  }
  return "key confirmation failed — pairing aborted";
}

std::vector<std::uint8_t> spake_identity(const PairingTranscript& t, PairingRole role) {
  std::vector<std::uint8_t> id;
  append(id, bytes_of(kIdentityLabel));
  append_lp(id, bytes_of(role_word(role)));
  append_lp(id, bytes_of(t.subnet));
  append_lp(id, be64(t.epoch));
  append_lp(id, be64(t.step));
  append_lp(id, t.initiator.bytes());
  append_lp(id, t.responder.bytes());
  return id;
}

ConfirmTag confirm_tag(const PairingTranscript& transcript, const SpakeKey& key, PairingRole sender,
                       std::span<const std::uint8_t> msg_a, std::span<const std::uint8_t> msg_b) {
  static_assert(kSpakeKeyLen == crypto_auth_hmacsha256_KEYBYTES);
  const auto input = tag_input(transcript, sender, msg_a, msg_b);
  ConfirmTag tag;
  crypto_auth_hmacsha256(tag.data(), input.data(), input.size(), key.data());
  return tag;
}

bool verify_confirm_tag(const PairingTranscript& transcript, const SpakeKey& key,
                        PairingRole sender, std::span<const std::uint8_t> msg_a,
                        std::span<const std::uint8_t> msg_b,
                        std::span<const std::uint8_t> received) {
  if (received.size() != kTagLen) return false;
  const ConfirmTag expected = confirm_tag(transcript, key, sender, msg_a, msg_b);
  return sodium_memcmp(expected.data(), received.data(), kTagLen) == 0;
}

ResponderSpake::ResponderSpake(PairingTranscript transcript, const SpakeKey& key,
                               std::vector<std::uint8_t> msg_a, const SpakeMsg& msg_b)
    : transcript(std::move(transcript)), key(key), msg_a(std::move(msg_a)), msg_b(msg_b) {}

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
  SpakeRun side = SpakeRun::start(SpakeSide::A, bytes_of(code), id_a, id_b);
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
  const SpakeRun side = SpakeRun::start(SpakeSide::B, bytes_of(code), id_a, id_b);
  auto key = side.finish(msg_a);
  if (!key) return std::unexpected(SpakeError{SpakeError::Handshake{std::move(key.error())}});
  const SpakeMsg& msg_b = side.message();
  const ConfirmTag tag = confirm_tag(transcript, *key, PairingRole::Responder, msg_a, msg_b);
  ResponderSpake state(transcript, *key, std::vector<std::uint8_t>(msg_a.begin(), msg_a.end()),
                       msg_b);
  sodium_memzero(key->data(), key->size());
  return ResponderStart{std::move(state), msg_b, tag};
}

std::expected<void, SpakeError> verify_initiator_confirm(
    ResponderSpake state, std::span<const std::uint8_t> initiator_tag) {
  if (!verify_confirm_tag(state.transcript, state.key, PairingRole::Initiator, state.msg_a,
                          state.msg_b, initiator_tag)) {
    return std::unexpected(confirm_failed());
  }
  return {};
}

}  // namespace yav::pairing
