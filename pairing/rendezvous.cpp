/*
 * Hashes a subnet name and a step into a 32-byte value, and hashes that value under a second label
 * into a signing key. Both sides must feed identical bytes in the same order, so a change to a
 * label, a width or the order gives them different keys. The window lets sides one step apart
 * still share a value.
 */
#include "pairing/rendezvous.hpp"

#include <sodium.h>

#include <string_view>

#include "pairing/bytes.hpp"

namespace yav::pairing {
namespace {

constexpr std::string_view kValueLabel = "yav-core/pair/rendezvous-value";
constexpr std::string_view kIdLabel = "yav-core/pair/rendezvous-id-key/0";
static_assert(kValueLabel.size() == 30);
static_assert(kIdLabel.size() == 33);

}  // namespace

RendezvousValue rendezvous_value(std::string_view subnet, std::uint64_t step) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  const auto label = text_bytes(kValueLabel);
  crypto_hash_sha256_update(&state, label.data(), label.size());
  // For a three-byte name the hash takes 30 + 4 + 3 + 8 = 45 bytes.
  const auto length = be_bytes<4>(static_cast<std::uint32_t>(subnet.size()));
  crypto_hash_sha256_update(&state, length.data(), length.size());
  const auto name = text_bytes(subnet);
  crypto_hash_sha256_update(&state, name.data(), name.size());
  const auto step_bytes = be_bytes<8>(step);
  crypto_hash_sha256_update(&state, step_bytes.data(), step_bytes.size());
  RendezvousValue out;
  crypto_hash_sha256_final(&state, out.data());
  return out;
}

std::array<RendezvousValue, 3> rendezvous_window(std::string_view subnet, std::uint64_t step) {
  // Step 0 has no predecessor and would wrap, so its first two values are equal.
  return {rendezvous_value(subnet, step == 0 ? 0 : step - 1), rendezvous_value(subnet, step),
          rendezvous_value(subnet, step + 1)};
}

proto::Identity rendezvous_id(const RendezvousValue& value) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  const auto label = text_bytes(kIdLabel);
  crypto_hash_sha256_update(&state, label.data(), label.size());
  crypto_hash_sha256_update(&state, value.data(), value.size());
  proto::SecretKeyBytes secret;
  crypto_hash_sha256_final(&state, secret.data());
  proto::Identity identity = proto::signing_key_from_bytes(secret);
  sodium_memzero(secret.data(), secret.size());
  return identity;
}

// Taking the smaller from the larger avoids unsigned wrap: 4 and 5 match, 5 and 7 do not.
bool step_within_window(std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) <= 1; }

}  // namespace yav::pairing
