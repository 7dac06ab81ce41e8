/*
 * Creates, copies, compares and wipes Ed25519 identities with libsodium, and converts public keys
 * to and from bytes and hex. An Identity keeps libsodium's secret key layout, the secret seed
 * followed by the public key, and the accessors copy out one half or the other. Public keys given
 * as bytes or hex all pass through public_key_from_bytes, which checks with the field arithmetic
 * here that the encoded y belongs to a curve point.
 */
#include "proto/identity.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/invariant.hpp"

namespace yav::proto {

namespace {

void require_sodium() {
  // A function-local static runs sodium_init once, even with several threads arriving together. It
  // returns 1 when the library was already initialised, so only a negative value is a failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) base::invariant_violation("libsodium failed to initialise");
}

// ---- arithmetic modulo p = 2^255 - 19, enough to tell whether a y coordinate is on the curve.
// Public keys are not secret, so nothing here needs to run in constant time.

using Fe = std::array<std::uint64_t, 4>;  // little-endian 64-bit limbs
using u128 = unsigned __int128;

constexpr Fe kP = {0xFFFFFFFFFFFFFFEDull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull,
                   0x7FFFFFFFFFFFFFFFull};

// Compares from the most significant limb down. Equal values give false, so !less(s, kP) also
// holds for s == p, which must reduce to 0.
bool less(const Fe& a, const Fe& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// a - b modulo 2^256; the borrow out is returned.
std::uint64_t sub_raw(Fe& out, const Fe& a, const Fe& b) {
  // out may be the same object as a or b, because each limb is read before it is written. Callers
  // rely on this to subtract in place.
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = u128{a[i]} - b[i] - borrow;
    out[i] = static_cast<std::uint64_t>(d);
    // A negative difference wraps in 128 bits and fills the high half with ones, so its lowest bit
    // is the borrow. 0 - 1 stores 2^64 - 1 and borrows 1.
    borrow = static_cast<std::uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

std::uint64_t add_raw(Fe& out, const Fe& a, const Fe& b) {
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 s = u128{a[i]} + b[i] + carry;
    out[i] = static_cast<std::uint64_t>(s);
    carry = static_cast<std::uint64_t>(s >> 64);
  }
  return carry;
}

// Any value below 2^256 to its canonical residue.
Fe canonical(Fe a) {
  while (!less(a, kP)) (void)sub_raw(a, a, kP);
  // 2^256 - 1 equals 2p + 37, so the loop subtracts at most twice.
  return a;
}

// Both inputs must be below p. Their sum is then below 2p, and one subtraction is enough.
Fe add(const Fe& a, const Fe& b) {
  Fe s;
  if (add_raw(s, a, b) != 0 || !less(s, kP)) (void)sub_raw(s, s, kP);
  return s;
}

Fe sub(const Fe& a, const Fe& b) {
  Fe d;
  // A borrow means d holds a - b + 2^256. Adding p and dropping the carry leaves a - b + p, so 0 -
  // 1 becomes p - 1.
  if (sub_raw(d, a, b) != 0) (void)add_raw(d, d, kP);
  return d;
}

Fe mul(const Fe& a, const Fe& b) {
  std::uint64_t t[8] = {};
  for (int i = 0; i < 4; ++i) {
    std::uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      // This cannot overflow: (2^64 - 1)^2 + 2(2^64 - 1) is exactly 2^128 - 1.
      const u128 m = u128{a[i]} * b[j] + t[i + j] + carry;
      t[i + j] = static_cast<std::uint64_t>(m);
      carry = static_cast<std::uint64_t>(m >> 64);
    }
    // Earlier rows reach only t[i + 3], so this limb is still zero and can be assigned.
    t[i + 4] = carry;
  }
  // 2^256 = 38 (mod p): fold the high half onto the low half, then the last carry once more.
  Fe r;
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 s = u128{t[i]} + u128{t[i + 4]} * 38 + carry;
    r[i] = static_cast<std::uint64_t>(s);
    carry = static_cast<std::uint64_t>(s >> 64);
  }
  // The carry is at most 38 here. If folding it ripples out of the top limb, what remains is tiny,
  // so the next round ends the loop.
  while (carry != 0) {
    u128 s = u128{r[0]} + u128{carry} * 38;
    r[0] = static_cast<std::uint64_t>(s);
    carry = static_cast<std::uint64_t>(s >> 64);
    for (int i = 1; i < 4 && carry != 0; ++i) {
      s = u128{r[i]} + carry;
      r[i] = static_cast<std::uint64_t>(s);
      carry = static_cast<std::uint64_t>(s >> 64);
    }
  }
  return canonical(r);
}

// Square-and-multiply from the top bit down. Exponent 5, binary 101, goes 1, base, base^2, base^4
// * base; the leading zero bits only square 1.
Fe pow(const Fe& base, const Fe& exponent) {
  Fe result = {1, 0, 0, 0};
  for (int bit = 255; bit >= 0; --bit) {
    result = mul(result, result);
    if ((exponent[bit / 64] >> (bit % 64)) & 1) result = mul(result, base);
  }
  return result;
}

Fe small(std::uint64_t n) { return {n, 0, 0, 0}; }

bool is_zero(const Fe& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

// The curve's d = -121665 / 121666.
Fe curve_d() {
  Fe p_minus_2;
  (void)sub_raw(p_minus_2, kP, small(2));
  // By Fermat's little theorem, a^(p-2) is the inverse of a modulo p.
  const Fe inverse = pow(small(121666), p_minus_2);
  return mul(sub(small(0), small(121665)), inverse);
}

// Whether some x satisfies -x^2 + y^2 = 1 + d x^2 y^2, that is x^2 = (y^2 - 1) / (d y^2 + 1):
// the quotient must be zero or a square. d y^2 + 1 is never zero (d is not a square), so the
// quotient is a square exactly when (y^2 - 1)(d y^2 + 1) is, which Euler's criterion tells.
bool y_on_curve(const Fe& y) {
  static const Fe d = curve_d();
  static const Fe half = [] {
    Fe e;
    (void)sub_raw(e, kP, small(1));
    // Halves p - 1 by shifting right one bit, with each limb taking the low bit of the next. The
    // order must ascend so that e[i + 1] is read before it is shifted. p - 1 is even, so no bit is
    // lost.
    for (int i = 0; i < 4; ++i) e[i] = (e[i] >> 1) | (i < 3 ? e[i + 1] << 63 : 0);
    return e;
  }();
  const Fe y2 = mul(y, y);
  const Fe u = sub(y2, small(1));
  const Fe v = add(mul(d, y2), small(1));
  const Fe w = mul(u, v);
  // Zero means y^2 = 1, where x = 0 is a solution. The power below would give 0 rather than 1, so
  // this case is accepted separately.
  if (is_zero(w)) return true;
  return pow(w, half) == small(1);
}

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string IdentityError::display() const {
  switch (kind) {
    case Kind::bad_hex:
      return "invalid hex";
    case Kind::bad_length:
      return "bad length: expected " + std::to_string(expected) + " bytes, got " +
             std::to_string(got);
    case Kind::bad_public_key:
      return "invalid ed25519 public key";
  }
  return "invalid key";
}

std::string IdentityError::diagnostic() const {
  switch (kind) {
    case Kind::bad_hex:
      return "BadHex";
    case Kind::bad_length:
      return "BadLength { expected: " + std::to_string(expected) + ", got: " + std::to_string(got) +
             " }";
    case Kind::bad_public_key:
      return "BadPublicKey";
  }
  return "IdentityError";
}

Identity::Identity(const Identity& other) : keypair_(other.keypair_) {}

Identity& Identity::operator=(const Identity& other) {
  keypair_ = other.keypair_;
  return *this;
}

// sodium_memzero is not optimised away, as a plain memset before destruction could be. Each copy
// of an Identity holds its own key bytes and wipes them itself.
Identity::~Identity() { sodium_memzero(keypair_.data(), keypair_.size()); }

// The public half is derived from the seed, so comparing the seed is enough. sodium_memcmp takes
// the same time wherever the bytes differ.
bool Identity::operator==(const Identity& other) const {
  return sodium_memcmp(keypair_.data(), other.keypair_.data(), kSecretKeyLen) == 0;
}

Identity generate_identity() {
  SecretKeyBytes secret;
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so it is called
  // until the array is full. Any other error is fatal, so no key is built from a partly filled
  // array.
  while (filled < secret.size()) {
    const ssize_t got = getrandom(secret.data() + filled, secret.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      base::invariant_violation(std::string("the system's random source failed: ") +
                                std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  Identity identity = signing_key_from_bytes(secret);
  sodium_memzero(secret.data(), secret.size());
  return identity;
}

Identity signing_key_from_bytes(std::span<const std::uint8_t, kSecretKeyLen> secret) {
  // Must come before the libsodium call below, since callers are not asked to initialise the
  // library themselves.
  require_sodium();
  Identity identity;
  std::array<std::uint8_t, kPublicKeyLen> public_bytes;
  crypto_sign_seed_keypair(public_bytes.data(), identity.keypair_.data(), secret.data());
  return identity;
}

// The result is a separate copy, which wiping the identity does not touch. generate_identity shows
// how to clear such an array after use.
SecretKeyBytes secret_key_bytes(const Identity& identity) {
  SecretKeyBytes secret;
  std::memcpy(secret.data(), identity.keypair_.data(), kSecretKeyLen);
  return secret;
}

PublicKey public_key(const Identity& identity) {
  PublicKeyBytes bytes;
  std::memcpy(bytes.data(), identity.keypair_.data() + kSecretKeyLen, kPublicKeyLen);
  return PublicKey(bytes);
}

PublicKeyBytes public_key_bytes(const PublicKey& key) { return key.bytes(); }

std::expected<PublicKey, IdentityError> public_key_from_bytes(
    std::span<const std::uint8_t, kPublicKeyLen> bytes) {
  Fe y{};
  for (std::size_t i = 0; i < kPublicKeyLen; ++i) {
    // The encoding is little-endian: byte 0 fills the lowest bits of y[0], byte 8 starts y[1] and
    // byte 31 ends up in the top byte of y[3].
    y[i / 8] |= std::uint64_t{bytes[i]} << (8 * (i % 8));
  }
  y[3] &= 0x7FFFFFFFFFFFFFFFull;  // the top bit is the sign of x
  // The sign bit needs no check of its own, because x and -x satisfy the equation for the same y.
  // canonical brings y below p, as the field functions expect.
  if (!y_on_curve(canonical(y))) {
    return std::unexpected(IdentityError{IdentityError::Kind::bad_public_key});
  }
  // Keeps the bytes as received, sign bit included, so exporting the key gives back exactly the
  // input.
  PublicKeyBytes kept;
  std::memcpy(kept.data(), bytes.data(), kPublicKeyLen);
  return PublicKey(kept);
}

std::string public_key_hex(const PublicKey& key) { return to_hex(key.bytes()); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

// Accepts either letter case, while to_hex writes lower case. Empty text gives an empty vector,
// and "4a" gives 4 << 4 | 10 = 74.
std::expected<std::vector<std::uint8_t>, IdentityError> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(IdentityError{IdentityError::Kind::bad_hex});
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::unexpected(IdentityError{IdentityError::Kind::bad_hex});
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

std::expected<PublicKey, IdentityError> public_key_from_hex(std::string_view text) {
  auto bytes = from_hex(text);
  if (!bytes) return std::unexpected(bytes.error());
  // The fixed-size span below requires exactly this many bytes, so the length must be checked
  // first. 62 valid digits decode to 31 bytes and report bad_length; an odd digit count has
  // already failed as bad_hex.
  if (bytes->size() != kPublicKeyLen) {
    return std::unexpected(
        IdentityError{IdentityError::Kind::bad_length, kPublicKeyLen, bytes->size()});
  }
  return public_key_from_bytes(
      std::span<const std::uint8_t, kPublicKeyLen>(bytes->data(), kPublicKeyLen));
}

}  // namespace yav::proto
