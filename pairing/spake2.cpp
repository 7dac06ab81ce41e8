/*
 * Implements the SPAKE2 arithmetic on libsodium's Ed25519 group and nettle's HKDF. Seeds and
 * passwords are stretched to 48 bytes and reduced, to a y coordinate for the constants M and N or
 * to a scalar for the password. A run is started with a side, which fixes its blinding constant
 * and its message; finish then checks the peer's message, removes the peer's blinding and hashes
 * the transcript into the key. Secrets live in the run object, which wipes them on move and
 * destruction.
 */
#include "pairing/spake2.hpp"

#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <sodium.h>

#include <algorithm>
#include <string>

#include "base/invariant.hpp"
#include "pairing/bytes.hpp"

namespace yav::pairing {
namespace {

constexpr std::string_view kArbitraryElementInfo = "SPAKE2 arbitrary element";
constexpr std::string_view kPasswordInfo = "SPAKE2 pw";
// 384 bits, well over the 255 of p and the 253 of L, so reducing the output leaves no noticeable
// bias.
constexpr std::size_t kHkdfOutputLen = 48;

// HKDF-SHA-256 with an empty salt.
std::array<std::uint8_t, kHkdfOutputLen> hkdf48(std::span<const std::uint8_t> ikm,
                                                std::string_view info) {
  hmac_sha256_ctx ctx;
  // HMAC pads a short key with zeros, so a zero-length key is the same as a salt of zero bytes.
  hmac_sha256_set_key(&ctx, 0, nullptr);
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> prk;
  hkdf_extract(&ctx, reinterpret_cast<nettle_hash_update_func*>(&hmac_sha256_update),
               reinterpret_cast<nettle_hash_digest_func*>(&hmac_sha256_digest), SHA256_DIGEST_SIZE,
               ikm.size(), ikm.data(), prk.data());
  // Expansion needs the context keyed with the extracted PRK, not the salt. The 48 output bytes
  // take one full 32-byte SHA-256 block and half of a second.
  hmac_sha256_set_key(&ctx, prk.size(), prk.data());
  std::array<std::uint8_t, kHkdfOutputLen> out;
  const auto info_bytes = text_bytes(info);
  hkdf_expand(&ctx, reinterpret_cast<nettle_hash_update_func*>(&hmac_sha256_update),
              reinterpret_cast<nettle_hash_digest_func*>(&hmac_sha256_digest), SHA256_DIGEST_SIZE,
              info_bytes.size(), info_bytes.data(), out.size(), out.data());
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(&ctx, sizeof ctx);
  return out;
}

// 64-bit limbs, least significant first.
using Limbs4 = std::array<std::uint64_t, 4>;

// Adds `small` to r, returning the carry out of the top limb.
std::uint64_t add_small(Limbs4& r, std::uint64_t small) {
  // 128 bits wide, so a full limb plus the carry cannot overflow: 2^64 - 1 plus 1 leaves limb 0
  // and carry 1.
  unsigned __int128 carry = small;
  for (auto& limb : r) {
    carry += limb;
    limb = static_cast<std::uint64_t>(carry);
    carry >>= 64;
  }
  return static_cast<std::uint64_t>(carry);
}

constexpr std::uint64_t kLow63 = 0x7fffffffffffffffULL;

// r mod p for r < 2^255 + 2^64, with p = 2^255 - 19.
void finish_mod_p(Limbs4& r) {
  // Adding 19 sets bit 255 exactly when r >= p. For r = p the sum is 2^255, and clearing that bit
  // gives 0; for r = p - 1 the sum is 2^255 - 1 and r is kept. The bound on r makes one
  // subtraction enough.
  Limbs4 plus19 = r;
  add_small(plus19, 19);
  if (plus19[3] >> 63) {  // r >= p: r - p = r + 19 - 2^255
    plus19[3] &= kLow63;
    r = plus19;
  }
}

// The 48 bytes, read big-endian, mod p = 2^255 - 19, as a little-endian field element.
SpakeElement big_endian_mod_p(const std::array<std::uint8_t, kHkdfOutputLen>& bytes) {
  std::array<std::uint64_t, 6> a{};  // little-endian limbs of the 384-bit number
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Byte 0 is the most significant: it goes to bit 376, which is limb 5 shifted by 56. Byte 47
    // goes to bit 0.
    const std::size_t bit = 8 * (bytes.size() - 1 - i);
    a[bit / 64] |= static_cast<std::uint64_t>(bytes[i]) << (bit % 64);
  }
  // a = lo + 2^255 * hi, and 2^255 = 19 (mod p).
  Limbs4 lo = {a[0], a[1], a[2], a[3] & kLow63};
  // Bits 255 to 383 moved down to bit 0. That is 129 bits, so the third limb holds a single bit.
  const std::array<std::uint64_t, 3> hi = {(a[3] >> 63) | (a[4] << 1), (a[4] >> 63) | (a[5] << 1),
                                           a[5] >> 63};
  // The sum stays below 2^255 + 19 * 2^129, so nothing is carried out of the fourth limb.
  unsigned __int128 carry = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    carry += lo[i];
    if (i < hi.size()) carry += static_cast<unsigned __int128>(hi[i]) * 19;
    lo[i] = static_cast<std::uint64_t>(carry);
    carry >>= 64;
  }
  // lo < 2^256 now; fold its top bit once more.
  const std::uint64_t top = lo[3] >> 63;
  lo[3] &= kLow63;
  // After this lo is below 2^255 + 19, inside the range finish_mod_p accepts.
  add_small(lo, 19 * top);
  finish_mod_p(lo);
  SpakeElement out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(lo[i / 8] >> (8 * (i % 8)));
  }
  return out;
}

// Gives y + 1 mod p, so p - 1 wraps to 0 and the search always tries a canonical encoding.
SpakeElement next_y(const SpakeElement& y) {
  Limbs4 r{};
  for (std::size_t i = 0; i < y.size(); ++i)
    r[i / 8] |= static_cast<std::uint64_t>(y[i]) << (8 * (i % 8));
  add_small(r, 1);
  finish_mod_p(r);
  SpakeElement out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(r[i / 8] >> (8 * (i % 8)));
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out;
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace

SpakeElement spake_arbitrary_element(std::string_view seed) {
  // An encoding with the sign bit clear names the point with even x, when y is on the curve.
  SpakeElement y = big_endian_mod_p(hkdf48(text_bytes(seed), kArbitraryElementInfo));
  SpakeElement doubled;
  // Doubling refuses exactly the encodings that are not on the curve; about half the y values
  // are, so this ends after a few tries.
  while (crypto_core_ed25519_add(doubled.data(), y.data(), y.data()) != 0) y = next_y(y);
  SpakeElement four, eight;
  // With the doubling above, these make three, which is the multiplication by 8 that puts the
  // point in the prime-order subgroup. Their inputs are sums already on the curve, so a failure
  // would be a broken assumption and not a bad seed.
  if (crypto_core_ed25519_add(four.data(), doubled.data(), doubled.data()) != 0 ||
      crypto_core_ed25519_add(eight.data(), four.data(), four.data()) != 0) {
    throw base::InvariantViolation("SPAKE2 element derivation");
  }
  return eight;
}

const SpakeElement& spake_m() {
  // Derived on the first call and kept; C++ makes this initialization happen once even if threads
  // race to it.
  static const SpakeElement m = spake_arbitrary_element("M");
  return m;
}

const SpakeElement& spake_n() {
  static const SpakeElement n = spake_arbitrary_element("N");
  return n;
}

SpakeScalar spake_password_scalar(std::span<const std::uint8_t> password) {
  auto wide = hkdf48(password, kPasswordInfo);
  std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> little{};
  // libsodium reduces a 64-byte little-endian number, so the big-endian bytes are reversed into
  // the low 48 and the top 16 stay zero.
  std::reverse_copy(wide.begin(), wide.end(), little.begin());
  SpakeScalar out;
  crypto_core_ed25519_scalar_reduce(out.data(), little.data());
  sodium_memzero(wide.data(), wide.size());
  sodium_memzero(little.data(), little.size());
  return out;
}

SpakeRun SpakeRun::start(SpakeSide side, std::span<const std::uint8_t> password,
                         std::span<const std::uint8_t> id_a, std::span<const std::uint8_t> id_b) {
  SpakeScalar scalar;
  crypto_core_ed25519_scalar_random(scalar.data());
  SpakeRun state = start_with_scalar(side, password, id_a, id_b, scalar);
  // The run has its own copy of the scalar.
  sodium_memzero(scalar.data(), scalar.size());
  return state;
}

SpakeRun SpakeRun::start_with_scalar(SpakeSide side, std::span<const std::uint8_t> password,
                                     std::span<const std::uint8_t> id_a,
                                     std::span<const std::uint8_t> id_b,
                                     const SpakeScalar& scalar) {
  SpakeRun state;
  state.side_ = side;
  state.scalar_ = scalar;
  state.pw_scalar_ = spake_password_scalar(password);
  // Keeping digests lets finish build the key without holding the password or identities, and
  // gives the key hash inputs of fixed length.
  state.pw_hash_ = sha256(password);
  state.id_a_hash_ = sha256(id_a);
  state.id_b_hash_ = sha256(id_b);

  // Each side blinds with its own constant, and finish removes the other one, so the two must be
  // chosen by the same rule.
  const SpakeElement& blind = side == SpakeSide::A ? spake_m() : spake_n();
  SpakeElement base_part, blind_part;
  // The noclamp calls use the reduced scalars as they are; clamping would change their bits and
  // the two sides' terms would no longer cancel. The sum is written from offset 1, leaving byte 0
  // for the side.
  if (crypto_scalarmult_ed25519_base_noclamp(base_part.data(), state.scalar_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(blind_part.data(), state.pw_scalar_.data(), blind.data()) !=
          0 ||
      crypto_core_ed25519_add(state.message_.data() + 1, base_part.data(), blind_part.data()) !=
          0) {
    // Only a zero scalar gets here: never from the random source, 1 in 2^252 for a password.
    throw base::InvariantViolation("SPAKE2 start with a zero scalar");
  }
  state.message_[0] = static_cast<std::uint8_t>(side);
  return state;
}

SpakeRun::SpakeRun(SpakeRun&& other) noexcept
    : side_(other.side_),
      scalar_(other.scalar_),
      pw_scalar_(other.pw_scalar_),
      pw_hash_(other.pw_hash_),
      id_a_hash_(other.id_a_hash_),
      id_b_hash_(other.id_b_hash_),
      message_(other.message_) {
  other.wipe();
}

// The self-check matters because wiping `other` would otherwise erase this object's own secrets.
SpakeRun& SpakeRun::operator=(SpakeRun&& other) noexcept {
  if (this != &other) {
    side_ = other.side_;
    scalar_ = other.scalar_;
    pw_scalar_ = other.pw_scalar_;
    pw_hash_ = other.pw_hash_;
    id_a_hash_ = other.id_a_hash_;
    id_b_hash_ = other.id_b_hash_;
    message_ = other.message_;
    other.wipe();
  }
  return *this;
}

SpakeRun::~SpakeRun() { wipe(); }

// The password hash counts as a secret because a short code could be found by hashing candidates.
// The message and identity hashes are left as they are.
void SpakeRun::wipe() {
  sodium_memzero(scalar_.data(), scalar_.size());
  sodium_memzero(pw_scalar_.data(), pw_scalar_.size());
  sodium_memzero(pw_hash_.data(), pw_hash_.size());
}

std::expected<SpakeKey, std::string> SpakeRun::finish(
    std::span<const std::uint8_t> peer_message) const {
  // Must come first: the index and the fixed subspan below need all 33 bytes.
  if (peer_message.size() != kSpakeMsgLen) {
    return std::unexpected("message of " + std::to_string(peer_message.size()) +
                           " bytes, expected " + std::to_string(kSpakeMsgLen));
  }
  const SpakeSide peer_side = side_ == SpakeSide::A ? SpakeSide::B : SpakeSide::A;
  if (peer_message[0] != static_cast<std::uint8_t>(peer_side)) {
    return std::unexpected(std::string("message from the wrong side"));
  }
  const auto peer_element = peer_message.subspan<1, kSpakeElementLen>();
  // Compares without the side byte, so an element sent back under the other side's letter is still
  // caught.
  if (std::equal(peer_element.begin(), peer_element.end(), message_.begin() + 1)) {
    return std::unexpected(std::string("own message reflected"));
  }
  if (crypto_core_ed25519_is_valid_point(peer_element.data()) != 1) {
    return std::unexpected(std::string("message is not a valid group element"));
  }
  const SpakeElement& peer_blind = peer_side == SpakeSide::A ? spake_m() : spake_n();
  SpakeElement blind_part, unblinded, shared;
  // Computes K = scalar * (peer element - pw * peer constant). With equal passwords the blinding
  // cancels and both sides reach x*y*G. A different password usually raises no error here: it just
  // gives another key, which the confirmation tags reveal.
  if (crypto_scalarmult_ed25519_noclamp(blind_part.data(), pw_scalar_.data(), peer_blind.data()) !=
          0 ||
      crypto_core_ed25519_sub(unblinded.data(), peer_element.data(), blind_part.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(shared.data(), scalar_.data(), unblinded.data()) != 0) {
    return std::unexpected(std::string("shared element is degenerate"));
  }

  const std::span<const std::uint8_t> own_element(message_.data() + 1, kSpakeElementLen);
  // X is side A's element and Y side B's, whoever is computing; hashing "own, then peer" would
  // give the two sides different keys.
  const auto x = side_ == SpakeSide::A ? own_element : std::span<const std::uint8_t>(peer_element);
  const auto y = side_ == SpakeSide::A ? std::span<const std::uint8_t>(peer_element) : own_element;
  crypto_hash_sha256_state hash;
  crypto_hash_sha256_init(&hash);
  for (const auto part :
       {std::span<const std::uint8_t>(pw_hash_), std::span<const std::uint8_t>(id_a_hash_),
        std::span<const std::uint8_t>(id_b_hash_), x, y, std::span<const std::uint8_t>(shared)}) {
    // Six parts of 32 bytes, 192 in all, so no length prefixes are needed to keep them apart.
    crypto_hash_sha256_update(&hash, part.data(), part.size());
  }
  SpakeKey key;
  crypto_hash_sha256_final(&hash, key.data());
  sodium_memzero(shared.data(), shared.size());
  sodium_memzero(&hash, sizeof hash);
  return key;
}

}  // namespace yav::pairing
