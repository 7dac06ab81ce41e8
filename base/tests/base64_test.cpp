#include "base/base64.hpp"

#include "base/base64_kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(Base64, RoundTripsEveryLengthIntoFreshAndReusedBuffers) {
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
    // Into a buffer that held a longer text before: its stale bytes are all replaced.
    std::vector<std::uint8_t> reused(n + 5, 0xEE);
    ASSERT_TRUE(decode_b64_replace(text, reused).has_value());
    ASSERT_EQ(reused, bytes);
  }
}

// The encoding bit by bit, as RFC 4648 states it: nothing clever to share a fault with.
std::string reference_encode(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kSymbols[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = 0;
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    for (std::size_t k = 0; k < 3; ++k) group = group << 8 | (k < n ? bytes[i + k] : 0);
    for (std::size_t k = 0; k < 4; ++k) {
      text += k <= n ? kSymbols[(group >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return text;
}

// Long texts go through the wide paths, short ones and every end through the plain one: both
// must give the reference's text and read it back, whatever the length and the alignment.
TEST(Base64, LongTextsMatchTheReferenceAtEveryLengthAndOffset) {
  std::mt19937 rng(11);
  std::vector<std::uint8_t> pool(70000);
  for (auto& b : pool) b = static_cast<std::uint8_t>(rng());
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n < 400; ++n) lengths.push_back(n);
  for (std::size_t n : {1000u, 4095u, 4096u, 65535u, 65536u, 69999u}) lengths.push_back(n);
  for (const std::size_t n : lengths) {
    for (const std::size_t offset : {0u, 1u, 5u}) {
      if (offset + n > pool.size()) continue;
      SCOPED_TRACE(std::to_string(n) + " bytes at offset " + std::to_string(offset));
      const std::vector<std::uint8_t> bytes(pool.begin() + offset, pool.begin() + offset + n);
      const std::string text = encode_b64(bytes);
      ASSERT_EQ(text, reference_encode(bytes));
      auto back = decode_b64(text);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      ASSERT_EQ(*back, bytes);
    }
  }
}

// Every byte that is not a symbol, at every place of the first groups of a long text and at
// places further on, is named with its own offset, however the text is read.
TEST(Base64, AStrayCharacterAnywhereInALongTextIsNamedWhereItStands) {
  std::vector<std::uint8_t> bytes(3000);
  std::mt19937 rng(3);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  const std::string text = encode_b64(bytes);
  std::vector<std::size_t> places;
  for (std::size_t at = 0; at < 100; ++at) places.push_back(at);
  for (std::size_t at : {1000u, 2047u, 3000u, 3990u}) places.push_back(at);
  for (const std::size_t at : places) {
    for (int c = 0; c < 256; ++c) {
      std::string bad = text;
      bad[at] = static_cast<char>(c);
      const auto decoded = decode_b64(bad);
      const bool symbol = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
      if (symbol) {
        ASSERT_TRUE(decoded.has_value()) << at << " " << c;
        ASSERT_EQ(encode_b64(*decoded), bad) << at << " " << c;
      } else {
        ASSERT_FALSE(decoded.has_value()) << at << " " << c;
        ASSERT_EQ(decoded.error(), (Base64Error{Base64Error::Kind::invalid_symbol,
                                                static_cast<std::uint8_t>(c), at, 0}))
            << at << " " << c;
      }
    }
  }
}

// Each wide loop on its own, whichever one the codec would pick here: it must encode exactly the
// blocks it claims, decode them back, stop at the first block that holds a stray character, and
// never store past the room it was given.
struct Kernel {
  const char* name;
  bool (*available)();
  std::size_t (*encode)(char*, const std::uint8_t*, std::size_t);
  std::size_t (*decode)(std::uint8_t*, std::size_t, const char*, std::size_t);
  std::size_t in_block;  // bytes per encoded block
  std::size_t stored;    // bytes a decoded block stores
};

const Kernel kKernels[] = {
    {"avx2", b64_kernels::has_avx2, b64_kernels::encode_avx2, b64_kernels::decode_avx2, 24, 32},
    {"vbmi", b64_kernels::has_vbmi, b64_kernels::encode_vbmi, b64_kernels::decode_vbmi, 48, 48},
};

TEST(Base64, EachWideLoopMatchesTheReferenceAndStopsWhereItMust) {
  std::mt19937 rng(5);
  std::vector<std::uint8_t> pool(5000);
  for (auto& b : pool) b = static_cast<std::uint8_t>(rng());
  for (const Kernel& kernel : kKernels) {
    SCOPED_TRACE(kernel.name);
    if (!kernel.available()) continue;
    for (std::size_t n = 0; n < 400; n += 7) {
      const std::vector<std::uint8_t> bytes(pool.begin() + 3, pool.begin() + 3 + n);
      std::string text(b64_encoded_len(n) + 64, '#');
      const std::size_t taken = kernel.encode(text.data(), bytes.data(), bytes.size());
      ASSERT_EQ(taken % kernel.in_block, 0u) << n;
      ASSERT_LE(taken, n) << n;
      ASSERT_GT(taken + 2 * kernel.in_block, n) << n;  // it went as far as it could
      const std::string want = reference_encode(bytes);
      ASSERT_EQ(text.substr(0, taken / 3 * 4), want.substr(0, taken / 3 * 4)) << n;
      ASSERT_EQ(text[taken / 3 * 4], '#') << n;  // nothing stored past its blocks

      // Back, with only the room the blocks need: the guard bytes after it stay untouched.
      const std::size_t symbols = want.size() / 4 * 4 - (n % 3 == 0 ? 0 : 4);
      const std::size_t blocks = symbols / (kernel.in_block / 3 * 4);
      const std::size_t room = blocks == 0 ? 0 : (blocks - 1) * (kernel.in_block) + kernel.stored;
      std::vector<std::uint8_t> back(room + 16, 0xA5);
      const std::size_t read = kernel.decode(back.data(), room, want.data(), symbols);
      ASSERT_EQ(read, blocks * (kernel.in_block / 3 * 4)) << n;
      ASSERT_TRUE(std::equal(back.begin(), back.begin() + read / 4 * 3, bytes.begin())) << n;
      ASSERT_TRUE(std::all_of(back.begin() + room, back.end(), [](auto b) { return b == 0xA5; }));
    }
    // A character that is no symbol (a byte above 127 among them) ends the decoding before its
    // block.
    const std::string text = encode_b64(pool);
    const std::size_t block_chars = kernel.in_block / 3 * 4;
    for (const std::size_t at : {0u, 5u, 63u, 64u, 200u, 1000u}) {
      for (const char c : {'=', '\n', '-', '\x80', '\xC3', '\0'}) {
        std::string bad = text;
        bad[at] = c;
        std::vector<std::uint8_t> out(pool.size() + 64);
        const std::size_t read =
            kernel.decode(out.data(), out.size(), bad.data(), bad.size() / 4 * 4 - 4);
        ASSERT_EQ(read, at / block_chars * block_chars) << at << " " << int(c);
      }
    }
  }
}

}  // namespace
}  // namespace yav::base
