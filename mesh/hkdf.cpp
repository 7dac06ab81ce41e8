/*
 * Derives key bytes with nettle's HMAC-SHA-256 in two steps: extract condenses the input into a
 * 32-byte key, and expand stretches that key to the caller's length.
 */
#include "mesh/hkdf.hpp"

#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <sodium.h>

#include <array>

#include "base/invariant.hpp"

namespace yav::mesh {

void hkdf_sha256_no_salt(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info,
                         std::span<std::uint8_t> out) {
  // Expand numbers its blocks with a single byte, so 255 x 32 = 8160 bytes is the ceiling.
  if (out.size() > 255 * SHA256_DIGEST_SIZE) {
    base::invariant_violation("MK_LEN is a valid HKDF-SHA-256 output length");
  }
  const auto update = reinterpret_cast<nettle_hash_update_func*>(&hmac_sha256_update);
  const auto digest = reinterpret_cast<nettle_hash_digest_func*>(&hmac_sha256_digest);
  const std::array<std::uint8_t, SHA256_DIGEST_SIZE> zero_salt{};
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> prk{};
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, zero_salt.size(), zero_salt.data());
  hkdf_extract(&ctx, update, digest, prk.size(), ikm.size(), ikm.data(), prk.data());
  // Rekeys the same context: extract ran under the zero salt, expand must run under `prk`.
  hmac_sha256_set_key(&ctx, prk.size(), prk.data());
  hkdf_expand(&ctx, update, digest, SHA256_DIGEST_SIZE, info.size(), info.data(), out.size(),
              out.data());
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(&ctx, sizeof ctx);
}

}  // namespace yav::mesh
