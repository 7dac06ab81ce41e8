#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace yav::base {
namespace {

TEST(Base64, RefusesEveryNonCanonicalText) {
  const std::pair<std::string, const char*> cases[] = {
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUI", "Invalid padding"},
      {"QUJDQ", "Invalid input length: 5"},
      {"Q", "Invalid input length: 1"},
      {"QQ==\n", "Invalid symbol 10, offset 4."},
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"====", "Invalid symbol 61, offset 0."},
      {"=", "Invalid symbol 61, offset 0."},
      {"QQ=A", "Invalid symbol 61, offset 2."},
      {"QQ=\n", "Invalid symbol 61, offset 2."},
      {"Q\nQQ", "Invalid symbol 10, offset 1."},
      {"QUJD QUJD", "Invalid symbol 32, offset 4."},
      {"Q-JD", "Invalid symbol 45, offset 1."},
      {"QUJD_UJD", "Invalid symbol 95, offset 4."},
      {"Q\nQQ\n", "Invalid symbol 10, offset 4."},  // a bad last character comes first
      {"Q\nQQ=", "Invalid symbol 10, offset 1."},
      {"Q\nQQQ", "Invalid symbol 10, offset 1."},
      {"QUJDQ=", "Invalid symbol 61, offset 5."},
      {"QUJD\xC3\xA9", "Invalid symbol 195, offset 4."},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto decoded = decode_b64(text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), message);
  }
}

TEST(Base64, DecodesCanonicalTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"//79/A==", "\xFF\xFE\xFD\xFC"},
      {"AA==", std::string(1, '\0')},
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    auto decoded = decode_b64(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
    EXPECT_EQ(encode_b64(bytes), text);
  }
}

TEST(Base64, RoundTripsEveryLengthAndAppends) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 200; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const std::string text = encode_b64(bytes);
    ASSERT_EQ(text.size(), b64_encoded_len(n));
    auto back = decode_b64(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    ASSERT_EQ(*back, bytes);

    std::string appended = "x";
    append_b64(appended, bytes);
    ASSERT_EQ(appended, "x" + text);
    std::string out = "pre";
    ASSERT_TRUE(decode_b64_append(text, out).has_value());
    ASSERT_EQ(out, "pre" + std::string(bytes.begin(), bytes.end()));
  }
}

TEST(Base64, FailedAppendLeavesTheBufferAsItWas) {
  std::vector<std::uint8_t> out = {1, 2, 3};
  EXPECT_FALSE(decode_b64_append("QUJDQR==", out).has_value());
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));
  std::string text = "keep";
  EXPECT_FALSE(decode_b64_append("QUJD!UJD", text).has_value());
  EXPECT_EQ(text, "keep");
}

}  // namespace
}  // namespace yav::base
