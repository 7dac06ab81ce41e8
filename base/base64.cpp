#include "base/base64.hpp"

#include <array>
#include <cstring>

namespace yav::base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotSymbol = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotSymbol);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = make_decode_table();

// The value of a character at each place of a group, shifted into place; a non-symbol sets the
// top bit, which no symbol reaches.
constexpr std::uint32_t kBad = 0x80000000u;
constexpr std::array<std::array<std::uint32_t, 256>, 4> make_placed_tables() {
  std::array<std::array<std::uint32_t, 256>, 4> tables{};
  for (std::size_t place = 0; place < 4; ++place) {
    for (std::size_t c = 0; c < 256; ++c) {
      tables[place][c] =
          kDecode[c] == kNotSymbol ? kBad : std::uint32_t{kDecode[c]} << (18 - 6 * place);
    }
  }
  return tables;
}
constexpr auto kPlaced = make_placed_tables();

// Two output characters for every 12 bits of input.
constexpr std::array<std::array<char, 2>, 4096> make_pair_table() {
  std::array<std::array<char, 2>, 4096> table{};
  for (std::size_t i = 0; i < 4096; ++i) table[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return table;
}
constexpr auto kPairs = make_pair_table();

std::uint8_t sym(std::string_view text, std::size_t i) {
  return kDecode[static_cast<unsigned char>(text[i])];
}

Base64Error bad_symbol(std::string_view text, std::size_t offset) {
  return Base64Error{Base64Error::Kind::invalid_symbol, static_cast<std::uint8_t>(text[offset]),
                     offset, 0};
}

void encode_to(char* out, const std::uint8_t* in, std::size_t n) {
  std::size_t i = 0;
  // Six bytes at a time from one eight-byte load.
  for (; i + 8 <= n; i += 6) {
    std::uint64_t x;
    std::memcpy(&x, in + i, 8);
    x = __builtin_bswap64(x);
    const auto hi = static_cast<std::uint32_t>(x >> 40);
    const auto lo = static_cast<std::uint32_t>(x >> 16) & 0xFFFFFF;
    std::memcpy(out, kPairs[hi >> 12].data(), 2);
    std::memcpy(out + 2, kPairs[hi & 0xFFF].data(), 2);
    std::memcpy(out + 4, kPairs[lo >> 12].data(), 2);
    std::memcpy(out + 6, kPairs[lo & 0xFFF].data(), 2);
    out += 8;
  }
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | std::uint32_t{in[i + 2]};
    std::memcpy(out, kPairs[v >> 12].data(), 2);
    std::memcpy(out + 2, kPairs[v & 0xFFF].data(), 2);
    out += 4;
  }
  const std::size_t rest = n - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = '=';
    out[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = '=';
  }
}

}  // namespace

std::string Base64Error::message() const {
  switch (kind) {
    case Kind::invalid_symbol:
      return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
    case Kind::invalid_length:
      return "Invalid input length: " + std::to_string(length);
    case Kind::invalid_padding:
      return "Invalid padding";
    case Kind::invalid_last_symbol:
      return "Invalid last symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) +
             ".";
  }
  return "Invalid base64";
}

void append_b64(std::string& out, std::span<const std::uint8_t> bytes) {
  // resize() zero-fills first; libstdc++ 12's resize_and_overwrite hands its callback the new
  // capacity instead of the asked size, so it cannot be trusted here.
  const std::size_t old = out.size();
  out.resize(old + b64_encoded_len(bytes.size()));
  encode_to(out.data() + old, bytes.data(), bytes.size());
}

void append_b64(std::string& out, std::string_view bytes) {
  append_b64(out, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string encode_b64(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_b64(out, bytes);
  return out;
}

std::string encode_b64(std::string_view bytes) {
  std::string out;
  append_b64(out, bytes);
  return out;
}

std::expected<std::size_t, Base64Error> decode_b64_into(std::string_view text,
                                                        std::span<std::uint8_t> out) {
  const std::size_t n = text.size();
  if (n == 0) return 0;
  // The final group is the last four characters, or the one to three left over past the last
  // whole group; it alone may hold padding.
  const std::size_t final_len = n % 4 == 0 ? 4 : n % 4;
  const std::size_t body = n - final_len;

  // A stray last character of a text one past a whole group is named before anything earlier.
  if (final_len == 1 && text[n - 1] != '=' && sym(text, n - 1) == kNotSymbol) {
    return std::unexpected(bad_symbol(text, n - 1));
  }

  std::uint8_t* dst = out.data();
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < body; i += 4) {
    const std::uint32_t v = kPlaced[0][src[i]] | kPlaced[1][src[i + 1]] | kPlaced[2][src[i + 2]] |
                            kPlaced[3][src[i + 3]];
    if ((v & kBad) != 0) {
      for (std::size_t k = i;; ++k) {
        if (sym(text, k) == kNotSymbol) return std::unexpected(bad_symbol(text, k));
      }
    }
    dst[0] = static_cast<std::uint8_t>(v >> 16);
    dst[1] = static_cast<std::uint8_t>(v >> 8);
    dst[2] = static_cast<std::uint8_t>(v);
    dst += 3;
  }

  // The final group: "=" may stand only in its third and fourth places, and only padding may
  // follow the first "=".
  std::size_t symbols = final_len;
  for (std::size_t j = 0; j < final_len; ++j) {
    const std::size_t at = body + j;
    if (text[at] == '=') {
      if (j < 2) return std::unexpected(bad_symbol(text, at));
      if (symbols == final_len) symbols = j;
    } else if (symbols != final_len) {
      return std::unexpected(bad_symbol(text, body + symbols));
    } else if (sym(text, at) == kNotSymbol) {
      return std::unexpected(bad_symbol(text, at));
    }
  }
  if (final_len == 1) {
    return std::unexpected(Base64Error{Base64Error::Kind::invalid_length, 0, 0, n});
  }
  if (final_len != 4) return std::unexpected(Base64Error{Base64Error::Kind::invalid_padding});

  std::uint32_t v = 0;
  for (std::size_t j = 0; j < symbols; ++j) v |= std::uint32_t{sym(text, body + j)} << (18 - 6 * j);
  // Bits of the last symbol beyond the encoded bytes must be zero.
  const std::uint32_t spare = symbols == 2 ? 0xFFFF : symbols == 3 ? 0xFF : 0;
  if ((v & spare) != 0) {
    const std::size_t at = body + symbols - 1;
    return std::unexpected(Base64Error{Base64Error::Kind::invalid_last_symbol,
                                       static_cast<std::uint8_t>(text[at]), at, 0});
  }
  for (std::size_t j = 0; j + 1 < symbols; ++j)
    *dst++ = static_cast<std::uint8_t>(v >> (16 - 8 * j));
  return static_cast<std::size_t>(dst - out.data());
}

std::expected<std::vector<std::uint8_t>, Base64Error> decode_b64(std::string_view text) {
  std::vector<std::uint8_t> out;
  auto done = decode_b64_append(text, out);
  if (!done) return std::unexpected(done.error());
  return out;
}

std::expected<void, Base64Error> decode_b64_append(std::string_view text,
                                                   std::vector<std::uint8_t>& out) {
  const std::size_t old = out.size();
  out.resize(old + b64_decoded_max_len(text.size()));
  auto written = decode_b64_into(text, std::span(out).subspan(old));
  if (!written) {
    out.resize(old);
    return std::unexpected(written.error());
  }
  out.resize(old + *written);
  return {};
}

std::expected<void, Base64Error> decode_b64_append(std::string_view text, std::string& out) {
  const std::size_t old = out.size();
  out.resize(old + b64_decoded_max_len(text.size()));
  auto written = decode_b64_into(
      text, std::span(reinterpret_cast<std::uint8_t*>(out.data()) + old, out.size() - old));
  if (!written) {
    out.resize(old);
    return std::unexpected(written.error());
  }
  out.resize(old + *written);
  return {};
}

}  // namespace yav::base
