/*
 * Builds the byte strings that tie a pairing to its subnet, epoch, step and two public keys, once
 * as SPAKE identities and once as input to the key confirmation tags. Both peers must assemble
 * identical bytes, so field order, widths and labels are part of the protocol. Checking a tag
 * means computing it again from the local transcript and comparing.
 */
#include "pairing/transcript.hpp"

#include <sodium.h>

#include <utility>

#include "pairing/bytes.hpp"

namespace yav::pairing {
namespace {

constexpr std::string_view kIdentityLabel = "yav-core/pair/spake-id";
constexpr std::string_view kConfirmLabel = "yav-core/pair/key-confirm/0";
constexpr std::string_view kInitiatorWord = "initiator";
constexpr std::string_view kResponderWord = "responder";
static_assert(kIdentityLabel.size() == 22);
static_assert(kConfirmLabel.size() == 27);
// Label and role word enter the tag input without length prefixes. Equal word lengths put the
// first message at offset 27 + 9 = 36 for both roles.
static_assert(kInitiatorWord.size() == 9 && kResponderWord.size() == 9);

std::string_view role_word(PairingRole role) {
  return role == PairingRole::Initiator ? kInitiatorWord : kResponderWord;
}

// The prefix keeps neighbouring fields apart: "ab", "c" and "a", "bc" give different bytes. Sizes
// must fit in 32 bits.
void append_lp(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  append_be32(out, static_cast<std::uint32_t>(bytes.size()));
  append_bytes(out, bytes);
}

std::vector<std::uint8_t> tag_input(const PairingTranscript& t, PairingRole sender,
                                    std::span<const std::uint8_t> msg_a,
                                    std::span<const std::uint8_t> msg_b) {
  std::vector<std::uint8_t> input;
  append_bytes(input, text_bytes(kConfirmLabel));
  // Naming the sender makes the two directions' tags differ, so a peer's own tag does not pass as
  // the other's.
  append_bytes(input, text_bytes(role_word(sender)));
  append_lp(input, msg_a);
  append_lp(input, msg_b);
  append_lp(input, text_bytes(t.subnet));
  append_be64(input, t.epoch);
  append_be64(input, t.step);
  append_bytes(input, t.initiator.bytes());
  append_bytes(input, t.responder.bytes());
  return input;
}

}  // namespace

std::vector<std::uint8_t> spake_identity(const PairingTranscript& t, PairingRole role) {
  std::vector<std::uint8_t> id;
  append_bytes(id, text_bytes(kIdentityLabel));
  append_lp(id, text_bytes(role_word(role)));
  append_lp(id, text_bytes(t.subnet));
  // Here even the eight-byte numbers get a length prefix, unlike in the tag input; the two layouts
  // are not interchangeable.
  append_lp(id, be_bytes<8>(t.epoch));
  append_lp(id, be_bytes<8>(t.step));
  append_lp(id, t.initiator.bytes());
  append_lp(id, t.responder.bytes());
  return id;
}

ConfirmTag confirm_tag(const PairingTranscript& transcript, const SpakeKey& key, PairingRole sender,
                       std::span<const std::uint8_t> msg_a, std::span<const std::uint8_t> msg_b) {
  // The libsodium call takes no key length and reads this many bytes.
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
  // Must come first, because the comparison reads kTagLen bytes from both sides.
  if (received.size() != kTagLen) return false;
  const ConfirmTag expected = confirm_tag(transcript, key, sender, msg_a, msg_b);
  // Compares in constant time, so the duration does not tell how many bytes matched.
  return sodium_memcmp(expected.data(), received.data(), kTagLen) == 0;
}

}  // namespace yav::pairing
