/*
 * Tests the seed proof below the network: the wire form of its messages, the key derivation, and
 * the tags that prove knowledge of a subnet's seed. Messages are spelled out byte by byte and must
 * decode only when well formed, then encode back to the same bytes. The tag tests start from one
 * fixed proof state and alter a single input at a time, expecting both the tag and its
 * verification to change.
 */
#include "mesh/seedproof.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/hkdf.hpp"
#include "mesh/wire.hpp"
#include "proto/identity.hpp"

namespace yav::mesh {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A message spelled out field by field.
struct Spell {
  // Each method appends to this and returns the object, so a message reads as one chain in wire
  // order.
  Bytes bytes;
  Spell& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Spell& u32(std::uint32_t v) {
    write_u32_be(bytes, v);
    return *this;
  }
  Spell& u64(std::uint64_t v) {
    write_u64_be(bytes, v);
    return *this;
  }
  Spell& fill(std::size_t n, std::uint8_t v) {
    bytes.insert(bytes.end(), n, v);
    return *this;
  }
  // Appends the characters without a length. The caller writes the length itself, which lets a row
  // announce 5 bytes and supply only 4.
  Spell& text(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
};

TEST(SeedProofMessage, DecodesExactlyTheWellFormedMessages) {
  struct Row {
    const char* name;
    Bytes bytes;
    bool decodes;
  };
  // Sizes add up from the fields: Names is 1 kind + 32 nonce + 4 count = 37 bytes, Proofs is 1 + 4
  // + 40 per entry, so 85 for two. The row with three entries has its full 125 bytes and is
  // refused for the number of entries, not for its length. The split literal in the two-name row
  // keeps the letter b from being read as part of the hex escape before it.
  const Row rows[] = {
      {"kind 0, 33 bytes", Spell().u8(0).fill(32, 7).bytes, true},
      {"kind 1, 33 bytes", Spell().u8(1).fill(32, 8).bytes, true},
      {"kind 0, one byte left over", Spell().u8(0).fill(33, 7).bytes, false},
      {"kind 0, one byte missing", Spell().u8(0).fill(31, 7).bytes, false},
      {"Names without names, 37 bytes", Spell().u8(2).fill(32, 1).u32(0).bytes, true},
      {"Names with two names",
       Spell()
           .u8(2)
           .fill(32, 1)
           .u32(2)
           .u32(4)
           .text("net7")
           .u32(3)
           .text("\xc3\xbc"
                 "b")
           .bytes,
       true},
      {"Names without its count", Spell().u8(2).fill(32, 1).u8(0).u8(0).u8(0).bytes, false},
      {"Names, a name running past the end",
       Spell().u8(2).fill(32, 1).u32(1).u32(5).text("net7").bytes, false},
      {"Names, a name that is not UTF-8", Spell().u8(2).fill(32, 1).u32(1).u32(1).u8(0xff).bytes,
       false},
      {"Names, more names announced than held",
       Spell().u8(2).fill(32, 1).u32(2).u32(1).text("a").bytes, false},
      {"Names, a huge count over an empty list", Spell().u8(2).fill(32, 1).u32(0xffffffff).bytes,
       false},
      {"Names, one byte after the last name",
       Spell().u8(2).fill(32, 1).u32(1).u32(1).text("a").u8(0).bytes, false},
      {"Proofs without entries, 5 bytes", Spell().u8(3).u32(0).bytes, true},
      {"Proofs with two entries, 85 bytes",
       Spell().u8(3).u32(2).u64(2).fill(32, 3).u64(1).fill(32, 4).bytes, true},
      {"Proofs announcing three entries, all 125 bytes there",
       Spell().u8(3).u32(3).u64(1).fill(32, 3).u64(2).fill(32, 4).u64(3).fill(32, 5).bytes, false},
      {"Proofs, an entry one byte short", Spell().u8(3).u32(1).u64(1).fill(31, 3).bytes, false},
      {"Proofs, one byte after the last entry", Spell().u8(3).u32(1).u64(1).fill(32, 3).u8(0).bytes,
       false},
      {"Proofs without its count", Spell().u8(3).u8(0).bytes, false},
      {"kind 4", Spell().u8(4).fill(32, 0).bytes, false},
      {"kind 255", Spell().u8(255).bytes, false},
      {"empty input", Bytes{}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = decode_seedproof_message(row.bytes);
    ASSERT_EQ(decoded.has_value(), row.decodes);
    // What decodes writes back byte for byte.
    if (decoded) {
      EXPECT_EQ(encode_seedproof_message(*decoded), row.bytes);
    }
  }
}

TEST(SeedProofMessage, ANameIsPrefixedWithItsByteLength) {
  const NamesMessage names{Nonce{}, {"\xc3\xbc\xc3\xb6"}};  // two letters, four bytes
  const Bytes bytes = encode_seedproof_message(names);
  ASSERT_EQ(bytes.size(), 37u + 4 + 4);
  // Offset 37 is just past kind, nonce and count, where the first name's length begins. It must be
  // 4, the bytes, and not 2, the letters.
  EXPECT_EQ(Bytes(bytes.begin() + 37, bytes.begin() + 41), (Bytes{0, 0, 0, 4}));
  EXPECT_EQ(decode_seedproof_message(bytes), SeedProofMessage(names));
}

// RFC 5869, test case 3: SHA-256 with an empty salt and empty info.
TEST(Hkdf, MatchesTheRfcVectorWithoutSalt) {
  const Bytes ikm(22, 0x0b);
  // The size of this buffer sets how much is derived. SHA-256 yields 32 bytes a block, so 42 bytes
  // also cover a second block cut to 10.
  Bytes okm(42);
  hkdf_sha256_no_salt(ikm, {}, okm);
  EXPECT_EQ(proto::to_hex(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// Fixed inputs, so repeated calls give equal states. Keys and nonces are filled with the different
// values 1 to 4, so mixing up two fields would alter the tag.
SubnetProofState base_state() {
  const Bytes seed(20, 0x42);
  proto::PublicKeyBytes dialer{}, acceptor{};
  dialer.fill(1);
  acceptor.fill(2);
  Nonce dn{}, an{};
  dn.fill(3);
  an.fill(4);
  return subnet_proof_state_new(seed, "net7", 1, dialer, acceptor, dn, an);
}

TEST(SeedProofTag, ATagVerifiesOnlyForItsOwnRole) {
  const SubnetProofState state = base_state();
  const Tag dialer = seed_proof_tag(state, ProofRole::dialer);
  const Tag acceptor = seed_proof_tag(state, ProofRole::acceptor);
  EXPECT_NE(dialer, acceptor);
  EXPECT_TRUE(verify_seed_proof(state, ProofRole::dialer, dialer));
  EXPECT_TRUE(verify_seed_proof(state, ProofRole::acceptor, acceptor));
  // A tag counts only for the role it was made for, so a side cannot pass by sending back the tag
  // it has just received.
  EXPECT_FALSE(verify_seed_proof(state, ProofRole::acceptor, dialer));
  EXPECT_FALSE(verify_seed_proof(state, ProofRole::dialer, acceptor));
}

TEST(SeedProofTag, EveryInputChangesTheTag) {
  const Bytes seed(20, 0x42);
  struct Row {
    const char* name;
    // A plain function pointer, so the lambdas in the table can capture nothing and get the seed
    // as an argument.
    void (*change)(SubnetProofState&, const Bytes& seed);
    // Name, epoch and seed go into the mesh key; the identity keys and nonces enter only the tag.
    // This column keeps the two groups apart.
    bool changes_key;
  };
  const Row rows[] = {
      {"name",
       [](SubnetProofState& s, const Bytes& seed) {
         s.name = "net8";
         // The state stores the derived key and does not follow a changed name by itself, so the
         // key is derived again, as a peer with that name would have it.
         s.mesh_key = derive_mesh_key(seed, s.name, s.epoch);
       },
       true},
      {"epoch",
       [](SubnetProofState& s, const Bytes& seed) {
         s.epoch = 2;
         s.mesh_key = derive_mesh_key(seed, s.name, s.epoch);
       },
       true},
      {"seed",
       [](SubnetProofState& s, const Bytes&) {
         s.mesh_key = derive_mesh_key(Bytes(20, 0x43), s.name, s.epoch);
       },
       true},
      {"dialer key", [](SubnetProofState& s, const Bytes&) { s.dialer_key[31] ^= 1; }, false},
      {"acceptor key", [](SubnetProofState& s, const Bytes&) { s.acceptor_key[0] ^= 1; }, false},
      {"dialer nonce", [](SubnetProofState& s, const Bytes&) { s.dialer_nonce[5] ^= 1; }, false},
      {"acceptor nonce", [](SubnetProofState& s, const Bytes&) { s.acceptor_nonce[9] ^= 1; },
       false},
  };
  const SubnetProofState before = base_state();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new copy for each row, so changes do not add up and every difference comes from one input.
    SubnetProofState after = before;
    row.change(after, seed);
    EXPECT_EQ(after.mesh_key != before.mesh_key, row.changes_key);
    for (ProofRole role : {ProofRole::dialer, ProofRole::acceptor}) {
      EXPECT_NE(seed_proof_tag(after, role), seed_proof_tag(before, role));
      // The old tag must also fail against the changed state, which is the check a peer with
      // differing inputs would make.
      EXPECT_FALSE(verify_seed_proof(after, role, seed_proof_tag(before, role)));
    }
  }
}

TEST(SeedProofTag, OnlyACandidateOfExactly32BytesVerifies) {
  const SubnetProofState state = base_state();
  const Tag tag = seed_proof_tag(state, ProofRole::dialer);
  // Begins with the complete valid tag, so a check of the first 32 bytes alone would wrongly
  // accept it. The shorter and the empty candidate catch a comparison that stops at the
  // candidate's own length.
  Bytes longer(tag.begin(), tag.end());
  longer.push_back(0);
  const Bytes shorter(tag.begin(), tag.end() - 1);
  EXPECT_FALSE(verify_seed_proof(state, ProofRole::dialer, longer));
  EXPECT_FALSE(verify_seed_proof(state, ProofRole::dialer, shorter));
  EXPECT_FALSE(verify_seed_proof(state, ProofRole::dialer, {}));
}

TEST(MeshKey, SeedsOfAnyLengthDeriveKeys) {
  // HMAC pads short keys with zero bytes, so a seed used directly as its key would give the same
  // result for no bytes and for one zero byte. The two must differ.
  EXPECT_NE(derive_mesh_key(Bytes{}, "net7", 1), derive_mesh_key(Bytes(1, 0), "net7", 1));
  EXPECT_NE(derive_mesh_key(Bytes(20, 1), "net7", 1), derive_mesh_key(Bytes(64, 1), "net7", 1));
}

}  // namespace
}  // namespace yav::mesh
