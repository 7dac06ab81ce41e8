/*
 * Runs both sides of the seed proof over one stream and decides which subnets the peer has proved.
 * The dialer offers its subnet names with a nonce, the acceptor answers with those it also holds
 * and a nonce of its own, and both build the same table of states from that answer. Each side then
 * sends one Proofs message per table row and classifies the peer's rows as proven, behind or
 * failed. When a row passed, the roster and record exchanges follow on the same stream. A failure
 * before classification ends the run with no result, whereas a cut-off exchange leaves the result
 * standing.
 */
#include "mesh/seedproofx.hpp"

#include <algorithm>
#include <utility>

#include "mesh/roster_exchange.hpp"

namespace yav::mesh {

namespace {

// Takes the message by value: a coroutine must not keep a reference to a caller's temporary.
quic::Task<bool> write_message(ProofStream& stream, SeedProofMessage message) {
  // The encoded bytes stay in this coroutine's frame until the write has completed.
  const std::vector<std::uint8_t> bytes = encode_seedproof_message(message);
  co_return co_await write_proof_frame(*stream.send, bytes);
}

// The next frame as a message of kind M; none for anything else.
template <class M>
quic::Task<std::optional<M>> read_message(ProofStream& stream) {
  auto frame = co_await read_proof_frame(*stream.recv, kProofFrameMax);
  if (!frame) co_return std::nullopt;
  auto message = decode_seedproof_message(*frame);
  if (!message) co_return std::nullopt;
  // A well-formed message of another kind counts as a failure too: each step of the proof expects
  // exactly one kind, and nothing is skipped or put back.
  auto* wanted = std::get_if<M>(&*message);
  if (wanted == nullptr) co_return std::nullopt;
  co_return std::move(*wanted);
}

// Sends one message per row in table order. The messages carry no subnet name, so the peer can
// pair them with its own rows only by position.
quic::Task<bool> write_proofs(ProofStream& stream, const StateTable& table, ProofRole role) {
  for (const auto& item : table) {
    SeedProofMessage proofs = ProofsMessage{make_proof_entries(item, role)};
    if (!co_await write_message(stream, std::move(proofs))) co_return false;
  }
  co_return true;
}

// Reads exactly as many messages as the table has rows, so `received[i]` belongs to `table[i]`.
// One missing or malformed message drops them all, since later ones could no longer be placed.
quic::Task<std::optional<std::vector<std::vector<ProofEntry>>>> read_proofs(
    ProofStream& stream, const StateTable& table) {
  std::vector<std::vector<ProofEntry>> received;
  received.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    auto proofs = co_await read_message<ProofsMessage>(stream);
    if (!proofs) co_return std::nullopt;
    received.push_back(std::move(proofs->entries));
  }
  co_return received;
}

// The roster and record exchanges of a side whose own result is a set.
quic::Task<void> exchange(ProofStream& stream, const ProofInput& input, const SnapshotIndex& index,
                          const Classified& classified, ProofRole role) {
  // Both roles run the roster exchange before the record exchange, because the two share the
  // stream and the peer reads in that order. Rosters go by the proven subnets, seed records by
  // those where the peer is behind.
  if (role == ProofRole::dialer) {
    co_await exchange_roster_as_dialer(stream, input.hooks, input.own_addr, classified.proven);
    co_await exchange_records_as_dialer(stream, input.hooks, classified.behind, index);
  } else {
    co_await exchange_roster_as_acceptor(stream, input.hooks, input.own_addr, classified.proven);
    co_await exchange_records_as_acceptor(stream, input.hooks, classified.behind, index);
  }
}

// The exchanges, taking what the hooks of both sides take up to `exchange_bound`, then the end of
// the send half. An exchange cut off at its bound is abandoned with the stream: what the peer
// proved stands all the same.
quic::Task<ProofResult> conclude(ProofStream& stream, const ProofInput& input,
                                 const SnapshotIndex& index, Classified classified, ProofRole role,
                                 std::chrono::milliseconds exchange_bound) {
  // With both lists empty there is nothing to exchange, and the send half is simply finished. A
  // peer that is only behind still goes through both exchanges.
  if (!classified.proven.empty() || !classified.behind.empty()) {
    const bool done = co_await quic::with_timeout(exchange(stream, input, index, classified, role),
                                                  exchange_bound);
    if (!done) co_return proof_result(std::move(classified));
  }
  co_await stream.send->finish();
  co_return proof_result(std::move(classified));
}

// The dialer's side up to the classification of the acceptor's proofs; none when the proof
// failed before it (the send half finished where the early refusals finish it).
quic::Task<std::optional<Classified>> classify_as_dialer(ProofStream& stream,
                                                         const ProofInput& input,
                                                         const SnapshotIndex& index,
                                                         const proto::PublicKeyBytes& peer_key) {
  // The offer is kept after sending, since its nonce goes into every state built below;
  // write_message gets a copy.
  NamesMessage offer{new_proof_nonce(), {}};
  offer.names.reserve(input.snapshot.size());
  for (const auto& entry : input.snapshot) offer.names.push_back(entry.name);
  if (!co_await write_message(stream, offer)) co_return std::nullopt;

  auto reply = co_await read_message<NamesMessage>(stream);
  if (!reply) co_return std::nullopt;
  const auto& agreed = reply->names;
  // The reply may name only subnets this side holds. all_of is true for an empty list, so
  // emptiness needs its own test below.
  const bool all_held = std::all_of(agreed.begin(), agreed.end(),
                                    [&](const std::string& name) { return index.contains(name); });
  if (agreed.empty() || !all_held) {
    co_await stream.send->finish();
    co_return std::nullopt;
  }
  // This side's key and nonce take the dialer's places. The acceptor passes the peer's there, so
  // both ends compute tags over identical bytes. The agreed order is used as received, which keeps
  // the rows aligned.
  auto table =
      build_subnet_states(agreed, index, input.own_key, peer_key, offer.nonce, reply->nonce);
  if (!table) co_return std::nullopt;

  // The dialer writes all its proofs before reading any, and the acceptor does the reverse. If
  // both read first, each would wait for the other.
  if (!co_await write_proofs(stream, *table, ProofRole::dialer)) co_return std::nullopt;
  auto received = co_await read_proofs(stream, *table);
  if (!received) co_return std::nullopt;
  // The peer's tags are checked under the acceptor's role; with this side's own role no honest tag
  // would match.
  co_return classify_entries(*table, *received, ProofRole::acceptor, proto::to_hex(peer_key),
                             input.hooks);
}

// The acceptor's side up to the classification of the dialer's proofs, as the dialer's above.
quic::Task<std::optional<Classified>> classify_as_acceptor(ProofStream& stream,
                                                           const ProofInput& input,
                                                           const SnapshotIndex& index,
                                                           const proto::PublicKeyBytes& peer_key) {
  auto offer = co_await read_message<NamesMessage>(stream);
  if (!offer) co_return std::nullopt;
  std::vector<std::string> agreed;
  for (auto& name : offer->names) {
    // Moving the name out is fine because only the offer's nonce is used after this loop.
    if (index.contains(name)) agreed.push_back(std::move(name));
  }
  std::sort(agreed.begin(), agreed.end());
  // Unique drops only neighbours, hence the sort before it. An offer of b, a, b, x to a side
  // holding a and b becomes a, b, giving one row and one Proofs message per subnet.
  agreed.erase(std::unique(agreed.begin(), agreed.end()), agreed.end());

  NamesMessage reply{new_proof_nonce(), agreed};
  // The reply goes out even when no name is shared: the dialer is waiting for it, and an empty
  // list tells it to finish as well.
  if (!co_await write_message(stream, reply)) co_return std::nullopt;
  if (agreed.empty()) {
    co_await stream.send->finish();
    co_return std::nullopt;
  }
  auto table =
      build_subnet_states(agreed, index, peer_key, input.own_key, offer->nonce, reply.nonce);
  if (!table) co_return std::nullopt;

  auto received = co_await read_proofs(stream, *table);
  if (!received) co_return std::nullopt;
  // These proofs are sent before the dialer's are classified, so a dialer whose tags do not match
  // still receives them.
  if (!co_await write_proofs(stream, *table, ProofRole::acceptor)) co_return std::nullopt;
  co_return classify_entries(*table, *received, ProofRole::dialer, proto::to_hex(peer_key),
                             input.hooks);
}

// One side of the proofs on an open stream, up to their classification.
quic::Task<std::optional<Classified>> classify(ProofStream& stream, ProofRole role,
                                               const ProofInput& input, const SnapshotIndex& index,
                                               const proto::PublicKeyBytes& peer_key) {
  if (role == ProofRole::dialer) {
    co_return co_await classify_as_dialer(stream, input, index, peer_key);
  }
  co_return co_await classify_as_acceptor(stream, input, index, peer_key);
}

// Opens or accepts the proof stream into `stream`, which outlives this task, and runs the proofs
// up to their classification.
quic::Task<std::optional<Classified>> open_and_classify(ProofLink& link, ProofRole role,
                                                        const ProofInput& input,
                                                        const SnapshotIndex& index,
                                                        proto::PublicKeyBytes peer_key,
                                                        std::optional<ProofStream>& stream) {
  // Plain statements: g++ 12 mishandles co_await inside a conditional expression.
  if (role == ProofRole::dialer) {
    stream = co_await link.open_stream();
  } else {
    stream = co_await link.accept_stream();
  }
  // Without a stream there is nothing to finish, and the caller's `stream` stays empty.
  if (!stream) co_return std::nullopt;
  co_return co_await classify(*stream, role, input, index, peer_key);
}

// Either side on an open stream, the exchanges bounded at kExchangeBound.
quic::Task<ProofResult> seed_proof_on_stream(ProofStream& stream, ProofRole role,
                                             const ProofInput& input,
                                             const proto::PublicKeyBytes& peer_key) {
  // The index points into `input.snapshot`, so the caller's input has to stay alive and unchanged
  // until this task ends.
  const SnapshotIndex index = index_snapshot(input.snapshot);
  auto classified = co_await classify(stream, role, input, index, peer_key);
  if (!classified) co_return std::nullopt;
  co_return co_await conclude(stream, input, index, std::move(*classified), role, kExchangeBound);
}

}  // namespace

// The values are pointers to the snapshot's entries, valid only while the snapshot lives and is
// not modified. If a name occurs twice, the later entry wins.
SnapshotIndex index_snapshot(const MembershipSnapshot& snapshot) {
  SnapshotIndex index;
  for (const auto& entry : snapshot) index.insert_or_assign(entry.name, &entry);
  return index;
}

// Takes the input by value so that the snapshot the index points into lives in this coroutine's
// frame for the whole run. The link is held by reference and must outlive the task. Only the
// acceptor's classification is bounded by `acceptor_bound`; the exchanges of both roles are
// bounded by `exchange_bound`.
quic::Task<ProofResult> run_seed_proof(ProofLink& link, ProofRole role, ProofInput input,
                                       std::chrono::milliseconds acceptor_bound,
                                       std::chrono::milliseconds exchange_bound) {
  const proto::PublicKeyBytes peer_key = link.remote_id();
  // A peer key that does not parse ends the run before any stream is opened or accepted.
  if (!proto::public_key_from_bytes(peer_key)) co_return std::nullopt;
  const SnapshotIndex index = index_snapshot(input.snapshot);
  std::optional<ProofStream> stream;
  std::optional<Classified> classified;
  if (role == ProofRole::dialer) {
    classified = co_await open_and_classify(link, role, input, index, peer_key, stream);
  } else {
    // A peer that connects and then says nothing must not hold this task and its connection: the
    // keep-alive never lets the idle time-out end such a connection. The bound ends with the
    // classification: a peer that proved is not dropped for the time its hooks or ours take.
    auto outcome = co_await quic::with_timeout(
        open_and_classify(link, role, input, index, peer_key, stream), acceptor_bound);
    // The outer optional is empty on a time-out, the inner one on a failed proof; both leave
    // `classified` empty.
    if (outcome) classified = std::move(*outcome);
  }
  if (!classified) co_return std::nullopt;
  // A classification exists only if a stream was opened or accepted, so `stream` holds a value
  // here.
  co_return co_await conclude(*stream, input, index, std::move(*classified), role, exchange_bound);
}

// Not a coroutine itself: it hands the references on, so the stream, the input and the key must
// live until the returned task has finished.
quic::Task<ProofResult> seed_proof_as_dialer(ProofStream& stream, const ProofInput& input,
                                             const proto::PublicKeyBytes& peer_key) {
  return seed_proof_on_stream(stream, ProofRole::dialer, input, peer_key);
}

quic::Task<ProofResult> seed_proof_as_acceptor(ProofStream& stream, const ProofInput& input,
                                               const proto::PublicKeyBytes& peer_key) {
  return seed_proof_on_stream(stream, ProofRole::acceptor, input, peer_key);
}

// Both sides' nonces enter every tag, so a tag made in one run does not verify in another with
// fresh nonces.
Nonce new_proof_nonce() {
  // The secret bytes of a fresh identity: the operating system's random source, as for keys.
  const proto::Identity throwaway = proto::generate_identity();
  return proto::secret_key_bytes(throwaway);
}

// Makes one row per agreed name, in the given order. An unknown name fails the whole table,
// because leaving out its row would shift all later ones against the peer's.
std::optional<StateTable> build_subnet_states(const std::vector<std::string>& agreed,
                                              const SnapshotIndex& index,
                                              const proto::PublicKeyBytes& dialer_key,
                                              const proto::PublicKeyBytes& acceptor_key,
                                              const Nonce& dialer_nonce,
                                              const Nonce& acceptor_nonce) {
  StateTable table;
  table.reserve(agreed.size());
  for (const auto& name : agreed) {
    auto it = index.find(name);
    if (it == index.end()) return std::nullopt;
    const SubnetMembership& entry = *it->second;
    SubnetStates item{name,
                      subnet_proof_state_new(entry.seed, name, entry.epoch, dialer_key,
                                             acceptor_key, dialer_nonce, acceptor_nonce),
                      std::nullopt};
    // The previous seed has its own epoch and so its own mesh key, but shares the keys and nonces
    // of this run.
    if (entry.previous) {
      item.previous =
          subnet_proof_state_new(entry.previous->seed, name, entry.previous->epoch, dialer_key,
                                 acceptor_key, dialer_nonce, acceptor_nonce);
    }
    table.push_back(std::move(item));
  }
  return table;
}

// Gives the current seed's entry first, then the previous one's if there is one. A side at epoch 7
// that still holds 6 sends tags for 7 and 6, which lets a peer one step away on either side find a
// match.
std::vector<ProofEntry> make_proof_entries(const SubnetStates& item, ProofRole role) {
  std::vector<ProofEntry> entries;
  entries.reserve(kMaxProofEntries);
  entries.push_back(ProofEntry{item.current.epoch, seed_proof_tag(item.current, role)});
  if (item.previous) {
    entries.push_back(ProofEntry{item.previous->epoch, seed_proof_tag(*item.previous, role)});
  }
  return entries;
}

// Unequal epochs settle the matter without computing an HMAC. Equal ones prove nothing yet: the
// tag must also match, and it covers the epoch itself.
bool verify_proof_entry(const ProofEntry& entry, const SubnetProofState& state, ProofRole role) {
  return entry.epoch == state.epoch && verify_seed_proof(state, role, entry.tag);
}

// Tries every entry against both states, so the order of entries does not matter. Say this side
// holds epochs 7 and 6. A peer sending 8 and 7 matches current through its older seed; a peer
// sending 6 and 5 matches only previous.
Matched match_proof_entries(const SubnetStates& item, const std::vector<ProofEntry>& entries,
                            ProofRole role) {
  Matched matched;
  for (const auto& entry : entries) {
    matched.current = matched.current || verify_proof_entry(entry, item.current, role);
    matched.previous =
        matched.previous || (item.previous && verify_proof_entry(entry, *item.previous, role));
  }
  return matched;
}

// Deny overrides any match, and a missing policy counts as Allow. A previous seed is accepted
// under Allow alone; a policy that is neither Allow nor Deny requires the current seed. When both
// matched, current wins, so the peer is not taken to be behind.
ProofOutcome classify_proof(bool current_matched, bool previous_matched,
                            std::optional<PeerPolicy> policy) {
  const PeerPolicy p = policy.value_or(PeerPolicy::Allow);
  if (p == PeerPolicy::Deny) return ProofOutcome::Failed;
  if (current_matched) return ProofOutcome::Current;
  if (previous_matched && p == PeerPolicy::Allow) return ProofOutcome::Previous;
  return ProofOutcome::Failed;
}

Classified classify_entries(const StateTable& table,
                            const std::vector<std::vector<ProofEntry>>& received,
                            ProofRole peer_role, const std::string& remote_id_hex,
                            const SharedMeshHooks& hooks) {
  Classified out;
  // The shorter length bounds the loop; a row without received entries is left out of the result
  // and so counts as not proved.
  const std::size_t n = std::min(table.size(), received.size());
  for (std::size_t i = 0; i < n; ++i) {
    const SubnetStates& item = table[i];
    const Matched matched = match_proof_entries(item, received[i], peer_role);
    std::optional<PeerPolicy> policy;
    // The hook is asked for every row, including those where no tag matched. Without hooks the
    // policy stays empty.
    if (hooks) policy = hooks->peer_policy(item.name, remote_id_hex);
    switch (classify_proof(matched.current, matched.previous, policy)) {
      case ProofOutcome::Current:
        out.proven.insert(item.name);
        break;
      case ProofOutcome::Previous:
        out.behind.push_back(item.name);
        break;
      case ProofOutcome::Failed:
        break;
    }
  }
  return out;
}

// No result means the peer proved nothing. A peer that proved only previous seeds gives an empty
// set instead, so callers must tell an empty set from none.
ProofResult proof_result(Classified classified) {
  if (classified.proven.empty() && classified.behind.empty()) return std::nullopt;
  return std::move(classified.proven);
}

}  // namespace yav::mesh
