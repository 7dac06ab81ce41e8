#include "base/base64.hpp"

#include "base/base64_kernels.hpp"

#include <immintrin.h>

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

}  // namespace

// ---- AVX2
// -----------------------------------------------------------------------------------------
//
// A transfer's bytes are encoded and decoded several times on their way (a chunk line, then the
// frame that carries it), so the long runs go many characters at a time where the processor can.
// Each 128-bit lane holds four groups of three bytes and their four symbols; the ends and
// anything unusual are left to the plain code below, which has the last word on every error.

namespace b64_kernels {
namespace {

// Per lane: the three bytes of each group, as b1 b0 b2 b1, so that each 16-bit half holds the
// two bytes its two symbols are cut from.
__attribute__((target("avx2"))) __m256i spread_groups(__m256i in) {
  return _mm256_shuffle_epi8(
      in, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5,
                           4, 7, 6, 8, 7, 10, 9, 11, 10));
}

// The symbol of every 6-bit value 0..63: the value plus an offset that depends only on its range
// (A-Z, a-z, 0-9, "+", "/"); the range picks the offset from a table of sixteen.
__attribute__((target("avx2"))) __m256i symbols_of(__m256i values) {
  const __m256i offsets =
      _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                       'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  // 52..63 -> 1..12, 26..51 -> 0, 0..25 -> 13.
  __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
  const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
  range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
  return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
}

}  // namespace

__attribute__((target("avx2"))) std::size_t encode_avx2(char* out, const std::uint8_t* in,
                                                        std::size_t n) {
  std::size_t i = 0;
  for (; i + 28 <= n; i += 24) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    const __m256i v = spread_groups(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1));
    // The first and third symbols of each group, then the second and fourth, moved into bytes.
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), symbols_of(_mm256_or_si256(ac, bd)));
    out += 32;
  }
  return i;
}

namespace {

// A character is a symbol exactly when the class bits of its low nibble and of its high nibble
// have nothing in common; '=' is not one.
constexpr std::array<std::uint8_t, 16> kLowNibbleClass = {
    0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A};
constexpr std::array<std::uint8_t, 16> kHighNibbleClass = {
    0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10};
static_assert([] {
  for (int c = 0; c < 256; ++c) {
    const bool symbol = (kLowNibbleClass[c & 15] & kHighNibbleClass[c >> 4]) == 0;
    if (symbol != (kDecode[c] != kNotSymbol)) return false;
  }
  return true;
}());

__attribute__((target("avx2"))) __m256i nibble_table(const std::array<std::uint8_t, 16>& t) {
  const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data()));
  return _mm256_broadcastsi128_si256(half);
}

}  // namespace

__attribute__((target("avx2"))) std::size_t decode_avx2(std::uint8_t* out, std::size_t room,
                                                        const char* in, std::size_t n) {
  const __m256i low_class = nibble_table(kLowNibbleClass);
  const __m256i high_class = nibble_table(kHighNibbleClass);
  // The value of a symbol is the character plus an offset picked by its high nibble ('/', which
  // shares its nibble with '+', moves one place down).
  const __m256i offsets =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  std::size_t i = 0;
  for (std::size_t written = 0; i + 32 <= n && written + 32 <= room; i += 32, written += 24) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i low = _mm256_and_si256(v, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(low_class, low),
                            _mm256_shuffle_epi8(high_class, high))) {
      break;
    }
    const __m256i slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('/'));
    const __m256i values =
        _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(slash, high)));
    // Four 6-bit values into 24 bits per group, then the three bytes of each group in order.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_shuffle_epi8(
        groups, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6,
                                 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    const __m256i packed =
        _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + written), packed);
  }
  return i;
}

// ---- AVX-512 VBMI
// ---------------------------------------------------------------------------------------
//
// Byte permutes over a whole register do in one step what AVX2 spends a handful on: 48 bytes
// become 64 symbols, and back, per turn.

namespace {
// Every lane. The zero-masking forms of the permutes are used throughout: g++ 12 warns that the
// plain ones read an undefined register, which they never do.
constexpr __mmask64 kAll = ~__mmask64{0};
}  // namespace

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t encode_vbmi(
    char* out, const std::uint8_t* in, std::size_t n) {
  // Each group of three bytes a, b, c spread over 32 bits as b a c b, so that one 64-bit lane
  // holds two groups.
  const __m512i spread =
      _mm512_set_epi32(0x2e2f2d2e, 0x2b2c2a2b, 0x28292728, 0x25262425, 0x22232122, 0x1f201e1f,
                       0x1c1d1b1c, 0x191a1819, 0x16171516, 0x13141213, 0x10110f10, 0x0d0e0c0d,
                       0x0a0b090a, 0x07080607, 0x04050304, 0x01020001);
  // Where each of the four 6-bit values of a group starts in those 32 bits (10, 4, 22, 16), for
  // both groups of a lane; the two bits above each value are ignored by the permute below.
  const __m512i value_bits = _mm512_set1_epi64(0x3036242a1016040a);
  const __m512i alphabet = _mm512_loadu_si512(kAlphabet);
  constexpr __mmask64 kInputBytes = (1ull << 48) - 1;
  std::size_t i = 0;
  for (; i + 48 <= n; i += 48) {
    // The masked load reads nothing past the 48 bytes, so the last block may end the input.
    const __m512i bytes = _mm512_maskz_loadu_epi8(kInputBytes, in + i);
    const __m512i values = _mm512_maskz_multishift_epi64_epi8(
        kAll, value_bits, _mm512_maskz_permutexvar_epi8(kAll, spread, bytes));
    _mm512_storeu_si512(out, _mm512_maskz_permutexvar_epi8(kAll, values, alphabet));
    out += 64;
  }
  return i;
}

namespace {

// The value of every character below 128, or kSymbolMiss for one that is no symbol.
constexpr std::uint8_t kSymbolMiss = 0x80;
struct alignas(64) SymbolValues {
  std::array<std::uint8_t, 128> of{};
};
constexpr SymbolValues make_symbol_values() {
  SymbolValues table;
  for (std::size_t c = 0; c < 128; ++c)
    table.of[c] = kDecode[c] == kNotSymbol ? kSymbolMiss : kDecode[c];
  return table;
}
constexpr SymbolValues kSymbolValues = make_symbol_values();

}  // namespace

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t decode_vbmi(std::uint8_t* out,
                                                                               std::size_t room,
                                                                               const char* in,
                                                                               std::size_t n) {
  const __m512i low_table = _mm512_load_si512(kSymbolValues.of.data());
  const __m512i high_table = _mm512_load_si512(kSymbolValues.of.data() + 64);
  // The three bytes of each 32-bit group, most significant first, packed into the low 48 bytes.
  const __m512i pack = _mm512_set_epi32(0, 0, 0, 0, 0x3c3d3e38, 0x393a3435, 0x36303132, 0x2c2d2e28,
                                        0x292a2425, 0x26202122, 0x1c1d1e18, 0x191a1415, 0x16101112,
                                        0x0c0d0e08, 0x090a0405, 0x06000102);
  constexpr __mmask64 kOutputBytes = (1ull << 48) - 1;
  std::size_t i = 0;
  for (std::size_t written = 0; i + 64 <= n && written + 48 <= room; i += 64, written += 48) {
    const __m512i chars = _mm512_loadu_si512(in + i);
    // A character of 128 or more looks up its low seven bits; its own top bit gives it away.
    const __m512i values = _mm512_permutex2var_epi8(low_table, chars, high_table);
    if (_mm512_test_epi8_mask(_mm512_or_si512(values, chars),
                              _mm512_set1_epi8(static_cast<char>(kSymbolMiss))) != 0) {
      break;
    }
    const __m512i pairs = _mm512_maddubs_epi16(values, _mm512_set1_epi32(0x01400140));
    const __m512i groups = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00011000));
    _mm512_mask_storeu_epi8(out + written, kOutputBytes,
                            _mm512_maskz_permutexvar_epi8(kAll, pack, groups));
  }
  return i;
}

bool has_avx2() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}

bool has_vbmi() {
  static const bool vbmi = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
           __builtin_cpu_supports("avx512vbmi") != 0;
  }();
  return vbmi;
}

}  // namespace b64_kernels

namespace {

// ---- plain
// ---------------------------------------------------------------------------------------

void encode_to(char* out, const std::uint8_t* in, std::size_t n) {
  std::size_t i = 0;
  if (b64_kernels::has_vbmi()) {
    i = b64_kernels::encode_vbmi(out, in, n);
    out += i / 3 * 4;
  }
  if (b64_kernels::has_avx2()) {
    const std::size_t more = b64_kernels::encode_avx2(out, in + i, n - i);
    i += more;
    out += more / 3 * 4;
  }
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
  // Every new byte is written by the encoder, so none is zeroed first. The size is the captured
  // one: libstdc++ 12 hands the operation the grown capacity instead of the asked size.
  const std::size_t size = out.size() + b64_encoded_len(bytes.size());
  out.resize_and_overwrite(size, [&, old = out.size(), size](char* data, std::size_t) {
    encode_to(data + old, bytes.data(), bytes.size());
    return size;
  });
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
  std::size_t i = 0;
  if (b64_kernels::has_vbmi()) {
    i = b64_kernels::decode_vbmi(dst, out.size(), text.data(), body);
    dst += i / 4 * 3;
  }
  if (b64_kernels::has_avx2()) {
    const std::size_t more =
        b64_kernels::decode_avx2(dst, out.size() - i / 4 * 3, text.data() + i, body - i);
    i += more;
    dst += more / 4 * 3;
  }
  for (; i < body; i += 4) {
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
  auto done = decode_b64_replace(text, out);
  if (!done) return std::unexpected(done.error());
  return out;
}

std::expected<void, Base64Error> decode_b64_replace(std::string_view text,
                                                    std::vector<std::uint8_t>& out) {
  out.resize(b64_decoded_max_len(text.size()));
  auto written = decode_b64_into(text, out);
  if (!written) return std::unexpected(written.error());
  out.resize(*written);
  return {};
}

}  // namespace yav::base
