/*
 * Checks identity keys against three references: a published RFC 8032 vector, round trips through
 * their own encodings, and libsodium's point decoding. Keys pass from secret to identity to public
 * key to hex and back, so a mistake in one conversion shows up as a mismatch further on. The
 * refusal cases pin down which error kind is reported and its exact texts. The tests share no
 * state and can run in any order.
 */
#include "proto/identity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <random>
#include <string>

namespace yav::proto {
namespace {

// Gives 32 zero bytes unless the text decodes to exactly 32 bytes; only a text that is not hex is
// reported as a failure here.
std::array<std::uint8_t, 32> bytes_of(std::string_view hex) {
  auto bytes = from_hex(hex);
  EXPECT_TRUE(bytes.has_value());
  std::array<std::uint8_t, 32> out{};
  if (bytes && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

TEST(Identity, MatchesRfc8032TestVector1) {
  const auto secret = bytes_of("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  const Identity identity = signing_key_from_bytes(secret);
  EXPECT_EQ(public_key_hex(public_key(identity)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The secret comes back as the 32 bytes that went in, not as the hashed scalar that signing
  // derives from them.
  EXPECT_EQ(secret_key_bytes(identity), secret);
}

TEST(Identity, SecretAndPublicKeyRoundTrip) {
  const Identity first = generate_identity();
  const Identity second = generate_identity();
  // Two random 32-byte secrets coincide with a chance of 2^-256, so equality here would mean the
  // source is not random.
  EXPECT_FALSE(first == second);
  EXPECT_NE(public_key(first), public_key(second));

  // Only the secret crosses over, so the public key compared below was derived a second time, not
  // copied.
  const Identity again = signing_key_from_bytes(secret_key_bytes(first));
  EXPECT_TRUE(again == first);
  EXPECT_EQ(public_key(again), public_key(first));

  const Identity copy = first;
  EXPECT_TRUE(copy == first);

  const PublicKey key = public_key(first);
  auto back = public_key_from_bytes(public_key_bytes(key));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, key);

  const std::string hex = public_key_hex(key);
  EXPECT_EQ(hex.size(), 64u);
  // npos means that no character falls outside the set, so an uppercase digit would fail.
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto from_text = public_key_from_hex(hex);
  ASSERT_TRUE(from_text.has_value());
  EXPECT_EQ(*from_text, key);
}

TEST(Identity, PublicKeyAcceptanceFollowsTheCurve) {
  // On the curve, x^2 = (y^2 - 1) / (d*y^2 + 1). For y = 0 that is -1, which has a root mod p
  // because p leaves remainder 1 when divided by 4.
  std::array<std::uint8_t, 32> y{};
  EXPECT_TRUE(public_key_from_bytes(y).has_value()) << "y = 0 is on the curve";
  y[0] = 2;
  auto refused = public_key_from_bytes(y);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "invalid ed25519 public key");
  EXPECT_EQ(refused.error().diagnostic(), "BadPublicKey");
  y[0] = 1;
  EXPECT_TRUE(public_key_from_bytes(y).has_value()) << "y = 1, the neutral element";
  // y is still 1 and x is 0, so the sign bit asks for a negative zero. RFC 8032 decoding refuses
  // that; this function accepts it.
  y[31] = 0x80;
  EXPECT_TRUE(public_key_from_bytes(y).has_value()) << "the sign bit is not checked";
  // y = p + 1, a non-canonical encoding of y = 1.
  std::array<std::uint8_t, 32> p_plus_1{};
  // p is 2^255 - 19, in little-endian ED, thirty FF, 7F; adding one turns ED into EE.
  p_plus_1.fill(0xFF);
  p_plus_1[0] = 0xEE;
  p_plus_1[31] = 0x7F;
  EXPECT_TRUE(public_key_from_bytes(p_plus_1).has_value());
}

TEST(Identity, PublicKeyAcceptanceAgreesWithLibsodiumDecoding) {
  // libsodium's point addition decodes both operands and refuses a y without a point; adding the
  // neutral element therefore answers the same question as public_key_from_bytes.
  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, 32> neutral{};
  neutral[0] = 1;
  // The fixed seed yields the same encodings on every run, so a disagreement can be reproduced.
  std::mt19937_64 rng(11);
  int accepted = 0;
  for (int round = 0; round < 2000; ++round) {
    std::array<std::uint8_t, 32> bytes;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    bytes[31] &= 0x7F;
    // The random top bit was cleared above; taking it from the round's parity gives both signs
    // equal coverage.
    bytes[31] |= static_cast<std::uint8_t>(round & 1) << 7;
    if (bytes[31] == 0x7F || bytes[31] == 0xFF) continue;  // keep y canonical
    std::array<std::uint8_t, 32> sum;
    const bool sodium_ok = crypto_core_ed25519_add(sum.data(), bytes.data(), neutral.data()) == 0;
    const bool ours = public_key_from_bytes(bytes).has_value();
    ASSERT_EQ(ours, sodium_ok) << to_hex(bytes);
    accepted += ours;
  }
  // About half of all y values have a point. Some 1984 of the 2000 rounds survive the skip, so
  // roughly 992 acceptances are expected; the wide bounds catch two decoders that agree only
  // because both accept or refuse nearly everything.
  EXPECT_GT(accepted, 800);
  EXPECT_LT(accepted, 1200);
}

TEST(Identity, HexTexts) {
  const std::array<std::uint8_t, 3> bytes = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(to_hex(bytes), "00abff");
  EXPECT_EQ(to_hex({}), "");
  auto back = from_hex("00ABff");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (std::vector<std::uint8_t>{0x00, 0xAB, 0xFF}));

  // "0" has an odd length, "+1" an even one but a sign that lenient number parsers let through.
  // "00" is valid hex for one byte, so it gets past the digits and fails on length.
  const std::pair<std::string, IdentityError> refused[] = {
      {"0", {IdentityError::Kind::bad_hex}},
      {"zz", {IdentityError::Kind::bad_hex}},
      {"+1", {IdentityError::Kind::bad_hex}},
      {"00", {IdentityError::Kind::bad_length, 32, 1}},
  };
  for (const auto& [text, error] : refused) {
    SCOPED_TRACE(text);
    auto key = public_key_from_hex(text);
    ASSERT_FALSE(key.has_value());
    // Compares the two counts as well, so a bad_hex error must leave them at zero.
    EXPECT_EQ(key.error(), error);
  }
}

TEST(Identity, ErrorTexts) {
  // Each case pairs an error with its display text, then its diagnostic text.
  const std::pair<IdentityError, std::pair<const char*, const char*>> cases[] = {
      {{IdentityError::Kind::bad_hex}, {"invalid hex", "BadHex"}},
      {{IdentityError::Kind::bad_length, 32, 31},
       {"bad length: expected 32 bytes, got 31", "BadLength { expected: 32, got: 31 }"}},
      {{IdentityError::Kind::bad_public_key}, {"invalid ed25519 public key", "BadPublicKey"}},
  };
  for (const auto& [error, texts] : cases) {
    SCOPED_TRACE(texts.second);
    EXPECT_EQ(error.display(), texts.first);
    EXPECT_EQ(error.diagnostic(), texts.second);
  }
}

}  // namespace
}  // namespace yav::proto
