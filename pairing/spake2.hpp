#pragma once

// SPAKE2 over the Ed25519 group, asymmetric sides A and B with identities.
//
// M and N are the elements that the seeds "M" and "N" hash to (HKDF-SHA-256 with an empty salt
// and the info "SPAKE2 arbitrary element", 48 bytes read big-endian mod p as a y coordinate with
// even x, raised until it names a point, then multiplied by the cofactor 8). The password scalar
// is HKDF-SHA-256 of the password with the info "SPAKE2 pw", 48 bytes read big-endian mod L.
// Side A sends 'A' || x*G + pw*M, side B sends 'B' || y*G + pw*N (33 bytes each, elements in the
// standard compressed encoding), and both derive
//   key = SHA-256(SHA-256(pw) || SHA-256(idA) || SHA-256(idB) || X || Y || K)
// with X and Y the two elements (without their side byte) and K the shared element.
// A state lives in one ceremony; nothing is shared between threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yav::pairing {

inline constexpr std::size_t kSpakeElementLen = 32;
inline constexpr std::size_t kSpakeMsgLen = 1 + kSpakeElementLen;
inline constexpr std::size_t kSpakeKeyLen = 32;

using SpakeElement = std::array<std::uint8_t, kSpakeElementLen>;
using SpakeScalar = std::array<std::uint8_t, 32>;  // little-endian, below the group order L
using SpakeMsg = std::array<std::uint8_t, kSpakeMsgLen>;
using SpakeKey = std::array<std::uint8_t, kSpakeKeyLen>;

enum class SpakeSide : std::uint8_t { A = 'A', B = 'B' };

// The group constants and the password mapping, exposed for their test vectors.
[[nodiscard]] const SpakeElement& spake_m();
[[nodiscard]] const SpakeElement& spake_n();
[[nodiscard]] SpakeElement spake_arbitrary_element(std::string_view seed);
[[nodiscard]] SpakeScalar spake_password_scalar(std::span<const std::uint8_t> password);

// One side of one run. Moving it leaves the source empty; every copy of a secret it held is
// wiped when it is destroyed.
class SpakeRun {
 public:
  // A fresh secret scalar from the operating system's random source.
  [[nodiscard]] static SpakeRun start(SpakeSide side, std::span<const std::uint8_t> password,
                                      std::span<const std::uint8_t> id_a,
                                      std::span<const std::uint8_t> id_b);
  // The given secret scalar (below L, not zero): for deterministic runs.
  [[nodiscard]] static SpakeRun start_with_scalar(SpakeSide side,
                                                  std::span<const std::uint8_t> password,
                                                  std::span<const std::uint8_t> id_a,
                                                  std::span<const std::uint8_t> id_b,
                                                  const SpakeScalar& scalar);

  SpakeRun(SpakeRun&& other) noexcept;
  SpakeRun& operator=(SpakeRun&& other) noexcept;
  SpakeRun(const SpakeRun&) = delete;
  SpakeRun& operator=(const SpakeRun&) = delete;
  ~SpakeRun();

  [[nodiscard]] const SpakeMsg& message() const { return message_; }

  // The shared key, or why the peer's message was refused: a length other than 33, the side
  // byte of this side, an element that is not a canonical point of the prime-order group, this
  // side's own element sent back, or a shared element that is the identity.
  [[nodiscard]] std::expected<SpakeKey, std::string> finish(
      std::span<const std::uint8_t> peer_message) const;

 private:
  SpakeRun() = default;
  void wipe();

  SpakeSide side_ = SpakeSide::A;
  SpakeScalar scalar_{};
  SpakeScalar pw_scalar_{};
  std::array<std::uint8_t, 32> pw_hash_{};
  std::array<std::uint8_t, 32> id_a_hash_{};
  std::array<std::uint8_t, 32> id_b_hash_{};
  SpakeMsg message_{};
};

}  // namespace yav::pairing
