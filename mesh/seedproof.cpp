/*
 * Turns the seed-proof messages into bytes and back, derives a subnet's mesh key from its seed,
 * and computes and checks the tag that proves knowledge of that seed. The decoder takes the kind
 * byte, hands the rest to a reader for that kind, and gives either a whole message or none. On the
 * tag side, a state is built once per seed with its key already derived, and both making and
 * checking a tag recompute the same HMAC from it. Encoder and decoder, like the two ends of a
 * proof, must agree on every byte and its order.
 */
#include "mesh/seedproof.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/invariant.hpp"
#include "mesh/hkdf.hpp"
#include "mesh/wire.hpp"

namespace yav::mesh {

namespace {

// These lengths count the kind byte where a whole message or header is meant, so a Names header is
// 1 + 32 + 4 = 37 bytes. They only size reservations: a wrong value costs a reallocation and does
// not change the output.
constexpr std::size_t kOpaqueMessageLen = 1 + 32;
constexpr std::size_t kNamesHeaderLen = 1 + kNonceLen + 4;
constexpr std::size_t kProofEntryLen = 8 + kTagLen;
// The encoder's estimate of one name's bytes, length prefix included.
constexpr std::size_t kNameEstimate = 16;

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The caller must have checked that at least N bytes are there, since copy_n reads N whatever the
// span holds.
template <std::size_t N>
std::array<std::uint8_t, N> to_array(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

std::optional<SeedProofMessage> decode_names(MessageReader& body) {
  NamesMessage out;
  auto nonce = body.take_bytes(kNonceLen);
  auto count = body.read_u32_be();
  if (!nonce || !count) return std::nullopt;
  out.nonce = to_array<kNonceLen>(*nonce);
  // The count is the peer's claim and nothing has backed it yet, so it may reserve no more than 64
  // slots. A longer list still decodes, with the vector growing as names really arrive.
  out.names.reserve(std::min<std::size_t>(*count, kNameReserveCap));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto name = body.read_lp_string();
    if (!name) return std::nullopt;
    out.names.push_back(std::move(*name));
  }
  if (!body.at_end()) return std::nullopt;
  return out;
}

std::optional<SeedProofMessage> decode_proofs(MessageReader& body) {
  ProofsMessage out;
  auto count = body.read_u32_be();
  // The limit is tested before an entry is read. A count of zero passes and gives an empty list,
  // which later matches no state.
  if (!count || *count > kMaxProofEntries) return std::nullopt;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto epoch = body.read_u64_be();
    auto tag = body.take_bytes(kTagLen);
    if (!epoch || !tag) return std::nullopt;
    out.entries.push_back(ProofEntry{*epoch, to_array<kTagLen>(*tag)});
  }
  if (!body.at_end()) return std::nullopt;
  return out;
}

}  // namespace

std::string_view role_label(ProofRole role) {
  return role == ProofRole::dialer ? kDialerLabel : kAcceptorLabel;
}

std::vector<std::uint8_t> encode_seedproof_message(const SeedProofMessage& message) {
  std::vector<std::uint8_t> out;
  // The variant's index is the kind byte, so reordering the alternatives of SeedProofMessage would
  // change the wire format, and the switch in the decoder would no longer agree.
  out.push_back(static_cast<std::uint8_t>(message.index()));
  if (const auto* m = std::get_if<Kind0Message>(&message)) {
    out.reserve(kOpaqueMessageLen);
    write_bytes(out, m->value);
  } else if (const auto* m = std::get_if<Kind1Message>(&message)) {
    out.reserve(kOpaqueMessageLen);
    write_bytes(out, m->value);
  } else if (const auto* m = std::get_if<NamesMessage>(&message)) {
    out.reserve(kNamesHeaderLen + kNameEstimate * m->names.size());
    write_bytes(out, m->nonce);
    write_u32_be(out, static_cast<std::uint32_t>(m->names.size()));
    for (const auto& name : m->names) write_lp_string(out, name);
  } else {
    const auto& proofs = std::get<ProofsMessage>(message);
    out.reserve(1 + 4 + kProofEntryLen * proofs.entries.size());
    write_u32_be(out, static_cast<std::uint32_t>(proofs.entries.size()));
    for (const auto& entry : proofs.entries) {
      write_u64_be(out, entry.epoch);
      write_bytes(out, entry.tag);
    }
  }
  return out;
}

std::optional<SeedProofMessage> decode_seedproof_message(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  MessageReader body(bytes.subspan(1));
  switch (bytes[0]) {
    case 0:
    case 1: {
      // Exactly 32 bytes must remain, which rules out trailing bytes and lets the result of
      // take_bytes be dereferenced untested.
      if (body.remaining() != 32) return std::nullopt;
      auto value = to_array<32>(*body.take_bytes(32));
      if (bytes[0] == 0) return Kind0Message{value};
      return Kind1Message{value};
    }
    case 2:
      return decode_names(body);
    case 3:
      return decode_proofs(body);
    default:
      return std::nullopt;
  }
}

MeshKey derive_mesh_key(std::span<const std::uint8_t> seed, std::string_view name,
                        std::uint64_t epoch) {
  std::vector<std::uint8_t> info;
  info.reserve(kMeshKeyLabel.size() + 4 + name.size() + 8);
  write_bytes(info, as_bytes(kMeshKeyLabel));
  // The length prefix fixes where the name ends and the epoch begins, so two different pairs of
  // name and epoch cannot yield the same info bytes.
  write_lp_string(info, name);
  write_u64_be(info, epoch);

  MeshKey key{};
  hkdf_sha256_no_salt(seed, info, key);
  return key;
}

SubnetProofState subnet_proof_state_new(std::span<const std::uint8_t> seed, std::string_view name,
                                        std::uint64_t epoch,
                                        const proto::PublicKeyBytes& dialer_key,
                                        const proto::PublicKeyBytes& acceptor_key,
                                        const Nonce& dialer_nonce, const Nonce& acceptor_nonce) {
  return SubnetProofState{std::string(name),
                          epoch,
                          dialer_key,
                          acceptor_key,
                          dialer_nonce,
                          acceptor_nonce,
                          derive_mesh_key(seed, name, epoch)};
}

Tag seed_proof_tag(const SubnetProofState& state, ProofRole role) {
  crypto_auth_hmacsha256_state hmac;
  if (crypto_auth_hmacsha256_init(&hmac, state.mesh_key.data(), state.mesh_key.size()) != 0) {
    base::invariant_violation("HMAC accepts any key length");
  }
  std::vector<std::uint8_t> fixed;
  fixed.reserve(kSeedProofLabel.size() + kAcceptorLabel.size() + 4 + state.name.size() + 8);
  write_bytes(fixed, as_bytes(kSeedProofLabel));
  // The role label goes in without a length. For a four-byte name the dialer's fixed part is 26 +
  // 6 + 4 + 4 + 8 = 48 bytes, the acceptor's 50; the reservation counts the longer label.
  write_bytes(fixed, as_bytes(role_label(role)));
  write_lp_string(fixed, state.name);
  write_u64_be(fixed, state.epoch);
  crypto_auth_hmacsha256_update(&hmac, fixed.data(), fixed.size());
  crypto_auth_hmacsha256_update(&hmac, state.dialer_key.data(), state.dialer_key.size());
  crypto_auth_hmacsha256_update(&hmac, state.acceptor_key.data(), state.acceptor_key.size());
  crypto_auth_hmacsha256_update(&hmac, state.dialer_nonce.data(), state.dialer_nonce.size());
  crypto_auth_hmacsha256_update(&hmac, state.acceptor_nonce.data(), state.acceptor_nonce.size());
  Tag tag{};
  crypto_auth_hmacsha256_final(&hmac, tag.data());
  // The HMAC state is derived from the mesh key, so it is wiped once the tag is out.
  sodium_memzero(&hmac, sizeof hmac);
  return tag;
}

bool verify_seed_proof(const SubnetProofState& state, ProofRole role,
                       std::span<const std::uint8_t> candidate) {
  // The length comes first because the comparison below reads kTagLen bytes from the candidate.
  if (candidate.size() != kTagLen) return false;
  Tag expected = seed_proof_tag(state, role);
  // sodium_memcmp looks at every byte pair whatever the earlier ones held.
  return sodium_memcmp(expected.data(), candidate.data(), kTagLen) == 0;
}

}  // namespace yav::mesh
