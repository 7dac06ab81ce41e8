#pragma once

// Node identity: an Ed25519 key pair (RFC 8032). The node id is the lowercase hex of the public
// key's 32-byte encoding. No function here keeps state or touches a file; any thread may call
// them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yav::proto {

inline constexpr std::size_t kSecretKeyLen = 32;
inline constexpr std::size_t kPublicKeyLen = 32;

using SecretKeyBytes = std::array<std::uint8_t, kSecretKeyLen>;
using PublicKeyBytes = std::array<std::uint8_t, kPublicKeyLen>;

// Why key material did not decode.
struct IdentityError {
  enum class Kind { bad_hex, bad_length, bad_public_key };
  Kind kind = Kind::bad_public_key;
  std::size_t expected = 0;  // bad_length only
  std::size_t got = 0;       // bad_length only

  // "invalid hex", "bad length: expected 32 bytes, got 31", "invalid ed25519 public key"
  [[nodiscard]] std::string display() const;
  // The form an invariant violation reports: BadHex, BadLength { expected: 32, got: 31 },
  // BadPublicKey.
  [[nodiscard]] std::string diagnostic() const;
  bool operator==(const IdentityError&) const = default;
};

class Identity;

// An Ed25519 public key: a y coordinate of the curve with the sign of x, kept as the 32 bytes
// it was made from.
class PublicKey {
 public:
  [[nodiscard]] const PublicKeyBytes& bytes() const { return bytes_; }
  bool operator==(const PublicKey&) const = default;

 private:
  friend std::expected<PublicKey, IdentityError> public_key_from_bytes(
      std::span<const std::uint8_t, kPublicKeyLen> bytes);
  friend PublicKey public_key(const Identity& identity);
  explicit PublicKey(const PublicKeyBytes& bytes) : bytes_(bytes) {}
  PublicKeyBytes bytes_;
};

// An Ed25519 key pair. A plain value: copies are independent, and every copy wipes its secret
// when it is destroyed. The secret leaves it only through secret_key_bytes and is never printed.
class Identity {
 public:
  Identity(const Identity& other);
  Identity& operator=(const Identity& other);
  ~Identity();

  // Equal when the secrets are equal (compared in constant time).
  bool operator==(const Identity& other) const;

 private:
  friend Identity signing_key_from_bytes(std::span<const std::uint8_t, kSecretKeyLen> secret);
  friend SecretKeyBytes secret_key_bytes(const Identity& identity);
  friend PublicKey public_key(const Identity& identity);
  Identity() = default;

  std::array<std::uint8_t, 64> keypair_{};  // secret (32) then public key (32)
};

// A new identity from the operating system's random source. A failure of that source is an
// invariant violation, fatal to the calling thread only.
[[nodiscard]] Identity generate_identity();
// The identity with this secret; the public key is derived as RFC 8032 specifies. Never fails.
[[nodiscard]] Identity signing_key_from_bytes(std::span<const std::uint8_t, kSecretKeyLen> secret);
[[nodiscard]] SecretKeyBytes secret_key_bytes(const Identity& identity);
[[nodiscard]] PublicKey public_key(const Identity& identity);
[[nodiscard]] PublicKeyBytes public_key_bytes(const PublicKey& key);
// Accepts exactly the encodings whose y coordinate (the low 255 bits, little-endian, taken mod
// p) belongs to a point of the curve; refuses the others with bad_public_key. Neither the point's
// order nor the canonical form of the encoding is checked.
[[nodiscard]] std::expected<PublicKey, IdentityError> public_key_from_bytes(
    std::span<const std::uint8_t, kPublicKeyLen> bytes);
// The node id: to_hex of public_key_bytes, 64 lowercase hex digits.
[[nodiscard]] std::string public_key_hex(const PublicKey& key);

// Two lowercase hex digits per byte, high digit first.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);
// The bytes that hex digits of either case spell: bad_hex for an odd length or a character that
// is not a hex digit.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IdentityError> from_hex(
    std::string_view text);
// A node id back to its key: bad_hex, bad_length (expected 32 bytes) or bad_public_key.
[[nodiscard]] std::expected<PublicKey, IdentityError> public_key_from_hex(std::string_view text);

}  // namespace yav::proto
