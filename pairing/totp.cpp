/*
 * Turns a seed and a time into a short decimal code. Seconds are divided into steps, the step goes
 * as an eight-byte counter through HMAC-SHA1, and part of the digest is reduced to the wanted
 * digits and printed.
 */
#include "pairing/totp.hpp"

#include <nettle/hmac.h>
#include <sodium.h>

#include <cstdio>

#include "pairing/bytes.hpp"

namespace yav::pairing {

std::uint64_t totp_step(std::uint64_t unix_secs) { return unix_secs / kTotpStepSecs; }

std::uint32_t totp_code(const TotpSeed& seed, std::uint64_t step, std::uint32_t digits) {
  const auto counter = be_bytes<8>(step);
  hmac_sha1_ctx ctx;
  hmac_sha1_set_key(&ctx, seed.size(), seed.data());
  hmac_sha1_update(&ctx, counter.size(), counter.data());
  std::array<std::uint8_t, SHA1_DIGEST_SIZE> digest;
  hmac_sha1_digest(&ctx, digest.size(), digest.data());
  sodium_memzero(&ctx, sizeof ctx);  // it holds the seed

  // The offset is 0 to 15, so the four bytes end at index 18 at most, inside the 20-byte digest.
  const std::size_t offset = digest[SHA1_DIGEST_SIZE - 1] & 0x0f;
  const auto truncated =
      static_cast<std::uint32_t>(read_be(std::span(digest).subspan(offset, 4)) & 0x7fffffff);
  std::uint64_t modulus = 1;
  // Stops once the modulus exceeds the value, at 10^10 at the latest, so large digit counts cannot
  // overflow it.
  for (std::uint32_t i = 0; i < digits && modulus <= truncated; ++i) modulus *= 10;
  return static_cast<std::uint32_t>(truncated % modulus);
}

std::string pairing_code(const TotpSeed& seed, std::uint64_t step) {
  // Six digits and the NUL need seven bytes.
  char text[8];
  std::snprintf(text, sizeof text, "%06u", totp_code(seed, step, kPairingCodeDigits));
  return text;
}

}  // namespace yav::pairing
