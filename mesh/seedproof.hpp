#pragma once

// What the seed proof is made of: its messages with their binary codec, the per-subnet state a
// proof is made over, the mesh key derived from a subnet seed, and the proof tag with its
// constant-time check. Pure computation: no I/O, no shared state; any thread may call it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/identity.hpp"

namespace yav::mesh {

inline constexpr std::size_t kMeshKeyLen = 32;
inline constexpr std::size_t kNonceLen = 32;
inline constexpr std::size_t kTagLen = 32;
// A Proofs message carries one entry per seed of one subnet: the current and the previous one.
inline constexpr std::uint32_t kMaxProofEntries = 2;
// The most names a decoder reserves room for before it has read them.
inline constexpr std::size_t kNameReserveCap = 64;

using MeshKey = std::array<std::uint8_t, kMeshKeyLen>;
using Nonce = std::array<std::uint8_t, kNonceLen>;
using Tag = std::array<std::uint8_t, kTagLen>;

// Protocol constants mixed into the key derivation and the tag: the same on every node that is
// to prove membership to another.
inline constexpr std::string_view kMeshKeyLabel = "yav-core mesh key 1";
inline constexpr std::string_view kSeedProofLabel = "yav-core seed proof v1 tag";
inline constexpr std::string_view kDialerLabel = "dialer";
inline constexpr std::string_view kAcceptorLabel = "acceptor";
static_assert(kMeshKeyLabel.size() == 19);
static_assert(kSeedProofLabel.size() == 26);
static_assert(kDialerLabel.size() == 6);
static_assert(kAcceptorLabel.size() == 8);

// Whose proof a tag is: the side that dialed the connection, or the side that accepted it. A
// side tags with its own role and checks the peer's tags with the peer's, so a tag can never be
// reflected back to the side that made it.
enum class ProofRole : std::uint8_t { dialer = 0, acceptor = 1 };

[[nodiscard]] std::string_view role_label(ProofRole role);

// What one subnet's proof is made over, for one seed; the seed itself is not kept.
struct SubnetProofState {
  std::string name;
  std::uint64_t epoch = 0;
  proto::PublicKeyBytes dialer_key{};
  proto::PublicKeyBytes acceptor_key{};
  Nonce dialer_nonce{};
  Nonce acceptor_nonce{};
  MeshKey mesh_key{};
};

// One proof for one seed of one subnet.
struct ProofEntry {
  std::uint64_t epoch = 0;
  Tag tag{};
  bool operator==(const ProofEntry&) const = default;
};

// Kinds 0 and 1 belong to the format, but nothing sends or expects them.
struct Kind0Message {
  std::array<std::uint8_t, 32> value{};
  bool operator==(const Kind0Message&) const = default;
};
struct Kind1Message {
  std::array<std::uint8_t, 32> value{};
  bool operator==(const Kind1Message&) const = default;
};
struct NamesMessage {
  Nonce nonce{};
  std::vector<std::string> names;
  bool operator==(const NamesMessage&) const = default;
};
struct ProofsMessage {
  std::vector<ProofEntry> entries;  // at most kMaxProofEntries when decoded
  bool operator==(const ProofsMessage&) const = default;
};

// Told apart on the wire by the kind byte: the variant's index.
using SeedProofMessage = std::variant<Kind0Message, Kind1Message, NamesMessage, ProofsMessage>;

// The kind byte, then the body; counts and lengths as u32, with no check of the entry limit.
[[nodiscard]] std::vector<std::uint8_t> encode_seedproof_message(const SeedProofMessage& message);
// The message, or none for any input that is not exactly one well-formed message (an unknown
// kind, a short or long body, a name that is not UTF-8, more than two entries).
[[nodiscard]] std::optional<SeedProofMessage> decode_seedproof_message(
    std::span<const std::uint8_t> bytes);

// HKDF-SHA-256 without salt over the seed, with the mesh-key label, the name (u32 length first)
// and the epoch as info. Another name or epoch gives an unrelated key.
[[nodiscard]] MeshKey derive_mesh_key(std::span<const std::uint8_t> seed, std::string_view name,
                                      std::uint64_t epoch);

[[nodiscard]] SubnetProofState subnet_proof_state_new(std::span<const std::uint8_t> seed,
                                                      std::string_view name, std::uint64_t epoch,
                                                      const proto::PublicKeyBytes& dialer_key,
                                                      const proto::PublicKeyBytes& acceptor_key,
                                                      const Nonce& dialer_nonce,
                                                      const Nonce& acceptor_nonce);

// HMAC-SHA-256 keyed with the state's mesh key over the seed-proof label, the role label, the
// name, the epoch, both keys and both nonces (always dialer first).
[[nodiscard]] Tag seed_proof_tag(const SubnetProofState& state, ProofRole role);

// Whether `candidate` is exactly the tag of (state, role): any length but 32 is false; the bytes
// are compared in constant time.
[[nodiscard]] bool verify_seed_proof(const SubnetProofState& state, ProofRole role,
                                     std::span<const std::uint8_t> candidate);

}  // namespace yav::mesh
