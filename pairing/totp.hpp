#pragma once

// Time-based one-time codes over a subnet seed: HOTP (RFC 4226) of 30-second steps counted from
// the UNIX epoch (RFC 6238 with a start time of 0). Pure functions; any thread may call them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace yav::pairing {

inline constexpr std::size_t kTotpSeedLen = 20;
inline constexpr std::uint64_t kTotpStepSecs = 30;
inline constexpr std::uint32_t kPairingCodeDigits = 6;

using TotpSeed = std::array<std::uint8_t, kTotpSeedLen>;

// The step that holds these UNIX seconds: step k covers 30k to 30k + 29. Callers pass the
// ceremony clock, never the raw system clock.
[[nodiscard]] std::uint64_t totp_step(std::uint64_t unix_secs);

// The HOTP value of the seed with the step as its counter, modulo 10^digits. With 10 or more
// digits the value is the whole 31-bit truncation.
[[nodiscard]] std::uint32_t totp_code(const TotpSeed& seed, std::uint64_t step,
                                      std::uint32_t digits);

// The six-digit code text of a step, zero-padded on the left ("000042"); the SPAKE2 password.
[[nodiscard]] std::string pairing_code(const TotpSeed& seed, std::uint64_t step);

}  // namespace yav::pairing
