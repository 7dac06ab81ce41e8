/*
 * Checks the one-time code functions against published RFC values and at their arithmetic edges.
 * The counter vectors exercise the HMAC and truncation alone; the time vectors add the division
 * into steps and the zero-padded text. If the time vectors fail while the counter ones pass, look
 * at those two outer stages.
 */
#include "pairing/totp.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace yav::pairing {
namespace {

// The seed of the RFC test vectors: the ASCII text "12345678901234567890".
TotpSeed rfc_seed() {
  TotpSeed seed;
  // The length is the seed's 20 bytes, so the literal's terminating NUL is left out.
  std::memcpy(seed.data(), "12345678901234567890", seed.size());
  return seed;
}

TEST(Totp, MatchesRfc4226AppendixD) {
  const std::uint32_t expected[] = {755224, 287082, 359152, 969429, 338314,
                                    254676, 287922, 162583, 399871, 520489};
  for (std::uint64_t counter = 0; counter < std::size(expected); ++counter) {
    SCOPED_TRACE(counter);
    EXPECT_EQ(totp_code(rfc_seed(), counter, 6), expected[counter]);
  }
}

TEST(Totp, MatchesRfc6238AppendixBSha1WithLeadingZeros) {
  // RFC 6238 publishes eight digits; the six-digit code is their last six.
  const struct {
    std::uint64_t unix_secs;
    const char* code;
  } rows[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
              {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.unix_secs);
    EXPECT_EQ(pairing_code(rfc_seed(), totp_step(row.unix_secs)), row.code);
  }
  // Eight digits keep 89005924, whose last six are the padded 005924 of the table.
  EXPECT_EQ(totp_code(rfc_seed(), totp_step(1234567890), 8), 89005924u);
}

TEST(Totp, StepBoundaries) {
  const struct {
    std::uint64_t unix_secs, step;
  } rows[] = {{0, 0}, {29, 0}, {30, 1}, {59, 1}, {60, 2}, {UINT64_MAX, UINT64_MAX / 30}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.unix_secs);
    EXPECT_EQ(totp_step(row.unix_secs), row.step);
  }
}

TEST(Totp, WideDigitCountsKeepTheWholeTruncation) {
  // The truncation is at most 2147483647, below 10^10, so ten digits already reduce nothing and 31
  // must not overflow the modulus.
  EXPECT_EQ(totp_code(rfc_seed(), 0, 10), totp_code(rfc_seed(), 0, 31));
  EXPECT_EQ(totp_code(rfc_seed(), 0, 10) % 1000000, 755224u);
  // Zero digits means modulo 1.
  EXPECT_EQ(totp_code(rfc_seed(), 0, 0), 0u);
}

}  // namespace
}  // namespace yav::pairing
