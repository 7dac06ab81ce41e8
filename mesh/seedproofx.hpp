#pragma once

// The seed proof between two nodes on a new "yav-core/net/0" connection. The dialer opens one
// bidirectional stream; both sides agree on the subnets they both claim, each proves for every
// such subnet that it holds the subnet's seed, and each checks the other's proofs. Proven peers
// then swap rosters and seed records on the same stream (roster_exchange.hpp). The result on
// each side is the set of subnets the peer proved, or none, which refuses the connection.
//
// Messages on the stream, each in one proof frame:
//   dialer   Names: its nonce and every name of its snapshot
//   acceptor Names: its nonce and the agreed names (the common ones, sorted, no repeats)
//   dialer   one Proofs per agreed name, in agreed order
//   acceptor one Proofs per agreed name, in agreed order
//   both     roster exchange, then record exchange, dialer first (only with hooks and a result)
//   both     end of the send half

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "mesh/membership.hpp"
#include "mesh/proof_stream.hpp"
#include "mesh/seedproof.hpp"
#include "proto/identity.hpp"
#include "quic/runtime.hpp"

namespace yav::mesh {

// How long an acceptor waits for a dialer's proof, from the connection on up to the
// classification of the dialer's proofs. The dialer's side runs under its caller's bound.
inline constexpr std::chrono::milliseconds kAcceptorProofBound{10'000};
// How long the roster and record exchanges after a proof may take on either side, the hooks of
// both nodes included. One cut off there leaves the rest of it undone, and the peer proven.
inline constexpr std::chrono::milliseconds kExchangeBound{30'000};

enum class ProofOutcome : std::uint8_t { Current = 0, Previous = 1, Failed = 2 };

// One shared subnet: the state of the current seed and, when the node keeps one, of the previous.
struct SubnetStates {
  std::string name;
  SubnetProofState current;
  std::optional<SubnetProofState> previous;
};

using StateTable = std::vector<SubnetStates>;

struct Classified {
  std::set<std::string> proven;     // Current
  std::vector<std::string> behind;  // Previous, in table order
};

// What one side brings to a proof.
struct ProofInput {
  proto::PublicKeyBytes own_key{};
  MembershipSnapshot snapshot;
  SharedMeshHooks hooks;  // none: every subnet counts as Allow and nothing follows the proofs
  base::Json own_addr;    // for the roster exchange; null when it cannot be converted
};

using ProofResult = std::optional<std::set<std::string>>;

// Runs one side of the proof over `link`: converts the peer's id to a key (none when it is not
// one), opens (dialer) or accepts (acceptor) the stream and proves. The acceptor's side up to the
// classification of the proofs, the accept included, is cut off at `acceptor_bound`; the dialer's
// runs unbounded here. The exchanges after it are cut off at `exchange_bound` on both sides,
// without changing the result.
quic::Task<ProofResult> run_seed_proof(
    ProofLink& link, ProofRole role, ProofInput input,
    std::chrono::milliseconds acceptor_bound = kAcceptorProofBound,
    std::chrono::milliseconds exchange_bound = kExchangeBound);

// The two sides on an open stream; `peer_key` is the peer's claimed key, its hex the id the
// policy is asked about. Only the exchanges are bounded here, at kExchangeBound.
quic::Task<ProofResult> seed_proof_as_dialer(ProofStream& stream, const ProofInput& input,
                                             const proto::PublicKeyBytes& peer_key);
quic::Task<ProofResult> seed_proof_as_acceptor(ProofStream& stream, const ProofInput& input,
                                               const proto::PublicKeyBytes& peer_key);

// 32 bytes from the operating system's random source.
[[nodiscard]] Nonce new_proof_nonce();

// The states of the agreed names, all made with the same keys and nonces; none when a name is
// not in the index.
[[nodiscard]] std::optional<StateTable> build_subnet_states(
    const std::vector<std::string>& agreed, const SnapshotIndex& index,
    const proto::PublicKeyBytes& dialer_key, const proto::PublicKeyBytes& acceptor_key,
    const Nonce& dialer_nonce, const Nonce& acceptor_nonce);

// The current seed's entry first, then the previous one's when the item has it.
[[nodiscard]] std::vector<ProofEntry> make_proof_entries(const SubnetStates& item, ProofRole role);

[[nodiscard]] bool verify_proof_entry(const ProofEntry& entry, const SubnetProofState& state,
                                      ProofRole role);

struct Matched {
  bool current = false;
  bool previous = false;
};
// Which of the item's seeds some entry proves, the entries in any order.
[[nodiscard]] Matched match_proof_entries(const SubnetStates& item,
                                          const std::vector<ProofEntry>& entries, ProofRole role);

// Deny fails every subnet; CurrentOnly fails one proved only by the previous seed; without a
// policy (none) subnets are judged as Allow.
[[nodiscard]] ProofOutcome classify_proof(bool current_matched, bool previous_matched,
                                          std::optional<PeerPolicy> policy);

// Walks the table and the peer's entry lists pairwise, asking the policy (with hooks) for every
// item whatever its proofs.
[[nodiscard]] Classified classify_entries(const StateTable& table,
                                          const std::vector<std::vector<ProofEntry>>& received,
                                          ProofRole peer_role, const std::string& remote_id_hex,
                                          const SharedMeshHooks& hooks);

// None when nothing is proven and nothing is behind; otherwise the proven set (possibly empty: a
// peer that proved only previous seeds is connected, in no subnet).
[[nodiscard]] ProofResult proof_result(Classified classified);

}  // namespace yav::mesh
