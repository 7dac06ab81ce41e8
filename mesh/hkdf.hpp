#pragma once

#include <cstdint>
#include <span>

namespace yav::mesh {

// HKDF-SHA-256 (RFC 5869) without salt, which the RFC reads as 32 zero bytes: fills `out` (at
// most 255 x 32 bytes) from the input keying material and `info`.
void hkdf_sha256_no_salt(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info,
                         std::span<std::uint8_t> out);

}  // namespace yav::mesh
