/*
 * Swaps rosters and seed records between two nodes over a proof stream, one frame in each
 * direction per exchange. The dialer writes and then reads, while the acceptor reads and then
 * writes, so one end is always the first to speak. Received data reaches this node only through
 * the hooks' sinks, and only when the whole message decoded. Each encoder and its decoder must
 * list the same fields in the same order, as the wire carries no field names. A message over the
 * frame limit is still sent, but it is reported through OversizeLines, which limits how often a
 * subnet is named.
 */
#include "mesh/roster_exchange.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/json_text.hpp"
#include "base/printable.hpp"
#include "mesh/wire.hpp"

namespace yav::mesh {

namespace {

// The fewest bytes a member, a tombstone and a record can take on the wire.
constexpr std::size_t kMinMemberBytes = 6 * 4 + 8;
// Three empty strings, each only its four-byte length: 12 bytes.
constexpr std::size_t kMinTombstoneBytes = 3 * 4;
// Two lengths and the epoch, 16 bytes. It is also the exact overhead per record that
// encode_named_blob_list reserves.
constexpr std::size_t kMinRecordBytes = 2 * 4 + 8;

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Each read runs only if the one before it succeeded, so a failure passes down the chain and the
// single test of the last field covers them all. The order must match the member loop in
// encode_roster_exchange.
std::optional<store::RosterEntry> read_member(MessageReader& in) {
  store::RosterEntry entry;
  auto pubkey_hex = in.read_lp_string();
  auto subnet = pubkey_hex ? in.read_lp_string() : std::nullopt;
  auto label = subnet ? in.read_lp_string() : std::nullopt;
  auto machine_id = label ? in.read_lp_string() : std::nullopt;
  auto address = machine_id ? in.read_lp_bytes() : std::nullopt;
  auto last_seen = address ? in.read_lp_string() : std::nullopt;
  auto lease_epoch = last_seen ? in.read_u64_be() : std::nullopt;
  if (!lease_epoch) return std::nullopt;
  // Empty bytes mean that the member has no address, and the entry's address stays unset.
  if (!address->empty()) {
    auto parsed = base::parse_json_text(
        std::string_view(reinterpret_cast<const char*>(address->data()), address->size()));
    // An address that is not valid JSON refuses the member, and through it the whole roster.
    if (!parsed) return std::nullopt;
    entry.address = std::move(*parsed).take_value();
  }
  entry.pubkey_hex = std::move(*pubkey_hex);
  entry.subnet = std::move(*subnet);
  entry.label = std::move(*label);
  entry.machine_id = std::move(*machine_id);
  entry.last_seen = std::move(*last_seen);
  entry.lease_epoch = *lease_epoch;
  return entry;
}

std::optional<store::Tombstone> read_tombstone(MessageReader& in) {
  auto pubkey_hex = in.read_lp_string();
  auto subnet = pubkey_hex ? in.read_lp_string() : std::nullopt;
  auto stamp = subnet ? in.read_lp_string() : std::nullopt;
  // As in read_member, the last field is present only if all three were read.
  if (!stamp) return std::nullopt;
  return store::Tombstone{std::move(*pubkey_hex), std::move(*subnet), std::move(*stamp)};
}

// Reads one frame and decodes it; none when either fails. A frame too long to take is read past,
// so the step after this one still finds its frame.
template <class Decode>
quic::Task<decltype(std::declval<Decode>()(std::span<const std::uint8_t>{}))> read_message(
    ProofStream& stream, Decode decode) {
  auto frame = co_await read_proof_frame(*stream.recv, kProofFrameMax, kProofFrameDropMax);
  if (!frame) co_return std::nullopt;
  // The frame is destroyed with this coroutine, so a decoder must return data of its own and no
  // view into the bytes.
  co_return decode(*frame);
}

void hand_records(const MeshHooks& hooks, const std::vector<SeedRecord>& records) {
  // Records go out in wire order and repeated names are not merged: the sink is called once for
  // each record.
  for (const auto& record : records) hooks.record_sink(record.name, record.seed, record.epoch);
}

// "subnet 'a'" or "subnets 'a', 'b'"; the names come from this node's own roster and snapshot,
// which peers wrote into, so each is made printable.
std::string subnets_text(const std::set<std::string>& subnets) {
  std::string text = subnets.size() == 1 ? "subnet " : "subnets ";
  bool first = true;
  for (const auto& name : subnets) {
    if (!first) text += ", ";
    first = false;
    text += "'" + base::printable(name) + "'";
  }
  return text;
}

std::set<std::string> subnets_of(const store::RosterStore& roster) {
  std::set<std::string> names;
  for (const auto& m : roster.members) names.insert(m.subnet);
  // Tombstones add to the message size too, so a subnet that has only tombstones is also named in
  // the report.
  for (const auto& t : roster.tombstones) names.insert(t.subnet);
  return names;
}

std::set<std::string> subnets_of(const std::vector<SeedRecord>& records) {
  std::set<std::string> names;
  for (const auto& r : records) names.insert(r.name);
  return names;
}

// The provider's roster as one message, reported when the peer's reader will refuse it.
std::vector<std::uint8_t> offer_roster(const MeshHooks& hooks, const base::Json& own_addr,
                                       const std::set<std::string>& proven, OversizeLines& lines) {
  const store::RosterStore roster = hooks.roster_provider(proven, own_addr);
  auto bytes = encode_roster_exchange(roster);
  // The limit itself still fits: 65,536 bytes pass and 65,537 are reported. The bytes are returned
  // either way, because the peer is waiting for a frame and can read past one that is too long.
  if (bytes.size() > kProofFrameMax) lines.roster_too_large(subnets_of(roster), bytes.size());
  return bytes;
}

std::vector<std::uint8_t> offer_records(const std::vector<std::string>& behind,
                                        const SnapshotIndex& index, OversizeLines& lines) {
  const std::vector<SeedRecord> records = build_seed_records(behind, index);
  auto bytes = encode_named_blob_list(records);
  // Same limit as for the roster. The list is sent whole and not cut down to the records that
  // would fit.
  if (bytes.size() > kProofFrameMax) lines.records_too_large(subnets_of(records), bytes.size());
  return bytes;
}

}  // namespace

OversizeLines::OversizeLines(std::chrono::steady_clock::duration interval, Clock clock, Sink sink)
    : interval_(interval), clock_(std::move(clock)), sink_(std::move(sink)) {}

void OversizeLines::print(std::map<std::string, std::chrono::steady_clock::time_point>& last,
                          const std::set<std::string>& subnets, const std::string& line) {
  // The lock covers the sink as well, so checking, stamping and printing form one step and two
  // threads cannot both find the same subnet due.
  std::lock_guard hold(mutex_);
  const auto now = clock_();
  // One due subnet is enough to print the line, which names them all. An empty set has none due
  // and prints nothing.
  const bool due = std::any_of(subnets.begin(), subnets.end(), [&](const std::string& name) {
    auto it = last.find(name);
    return it == last.end() || now - it->second >= interval_;
  });
  if (!due) return;
  // Stamped only when a line is printed; stamping suppressed ones too would let frequent reports
  // postpone the next line forever. With an interval of 10 minutes, a line for a at 0 and one for
  // a and b at 5, which b makes due, stamp both at 5, so a alone is due again at 15.
  for (const auto& name : subnets) last.insert_or_assign(name, now);
  sink_(line);
}

void OversizeLines::roster_too_large(const std::set<std::string>& subnets, std::size_t bytes) {
  // Rosters and records keep separate times, so a roster line does not silence a records line for
  // the same subnet.
  print(roster_reported_, subnets,
        "MESH_ROSTER_TOO_LARGE: roster of " + subnets_text(subnets) + " is " +
            std::to_string(bytes) + " bytes, over the frame limit of " +
            std::to_string(kProofFrameMax) + "; the peer refuses it and gets no roster");
}

void OversizeLines::records_too_large(const std::set<std::string>& subnets, std::size_t bytes) {
  print(records_reported_, subnets,
        "MESH_RECORDS_TOO_LARGE: seed records of " + subnets_text(subnets) + " are " +
            std::to_string(bytes) + " bytes, over the frame limit of " +
            std::to_string(kProofFrameMax) + "; the peer refuses them and gets no seed");
}

OversizeLines& oversize_lines() {
  // Never destroyed: a proof may still report while the process exits.
  static OversizeLines& lines = *new OversizeLines(
      kOversizeLineInterval, [] { return std::chrono::steady_clock::now(); },
      [](const std::string& line) {
        // One write per line, so lines of different threads never mix.
        const std::string out = line + "\n";
        std::fwrite(out.data(), 1, out.size(), stderr);
      });
  return lines;
}

std::vector<std::uint8_t> encode_roster_exchange(const store::RosterStore& roster) {
  std::vector<std::uint8_t> out;
  // Only an estimate: 8 bytes for the two counts plus a rough size per entry. One member and two
  // tombstones reserve 520 bytes, and the vector grows if that is too little.
  out.reserve(8 + roster.members.size() * 256 + roster.tombstones.size() * 128);
  write_u32_be(out, static_cast<std::uint32_t>(roster.members.size()));
  for (const auto& m : roster.members) {
    write_lp_string(out, m.pubkey_hex);
    write_lp_string(out, m.subnet);
    write_lp_string(out, m.label);
    write_lp_string(out, m.machine_id);
    // JSON text is never empty, so the empty string can stand for an absent address without being
    // mistaken for a value.
    write_lp_string(out, m.address ? base::dump_compact(*m.address) : std::string());
    write_lp_string(out, m.last_seen);
    write_u64_be(out, m.lease_epoch);
  }
  write_u32_be(out, static_cast<std::uint32_t>(roster.tombstones.size()));
  for (const auto& t : roster.tombstones) {
    write_lp_string(out, t.pubkey_hex);
    write_lp_string(out, t.subnet);
    write_lp_string(out, t.stamp);
  }
  return out;
}

// All or nothing: one bad entry discards the entries already read. An empty roster is two zero
// counts, 8 bytes, and decodes to an empty store, which differs from no result.
std::optional<store::RosterStore> decode_roster_exchange(std::span<const std::uint8_t> bytes) {
  MessageReader in(bytes);
  store::RosterStore roster;
  auto members = in.read_u32_be();
  if (!members) return std::nullopt;
  // The count is the peer's claim, so the reservation goes through capacity_for with the smallest
  // member size. The loop still requires every member that was announced.
  roster.members.reserve(capacity_for(*members, in, kMinMemberBytes));
  for (std::uint32_t i = 0; i < *members; ++i) {
    auto member = read_member(in);
    if (!member) return std::nullopt;
    roster.members.push_back(std::move(*member));
  }
  auto tombstones = in.read_u32_be();
  if (!tombstones) return std::nullopt;
  roster.tombstones.reserve(capacity_for(*tombstones, in, kMinTombstoneBytes));
  for (std::uint32_t i = 0; i < *tombstones; ++i) {
    auto tombstone = read_tombstone(in);
    if (!tombstone) return std::nullopt;
    roster.tombstones.push_back(std::move(*tombstone));
  }
  // Bytes left over after the last tombstone mean that the two ends disagree on the layout, so the
  // message is refused.
  if (!in.at_end()) return std::nullopt;
  return roster;
}

std::vector<std::uint8_t> encode_named_blob_list(const std::vector<SeedRecord>& records) {
  std::vector<std::uint8_t> out;
  std::size_t size = 4;
  // This total is exact: a record with a 3-byte name and a 32-byte seed takes 16 + 35 bytes, 55
  // with the count.
  for (const auto& r : records) size += kMinRecordBytes + r.name.size() + r.seed.size();
  out.reserve(size);
  write_u32_be(out, static_cast<std::uint32_t>(records.size()));
  for (const auto& r : records) {
    write_lp_bytes(out, as_bytes(r.name));
    write_lp_bytes(out, r.seed);
    write_u64_be(out, r.epoch);
  }
  return out;
}

std::optional<std::vector<SeedRecord>> decode_named_blob_list(std::span<const std::uint8_t> bytes) {
  MessageReader in(bytes);
  auto count = in.read_u32_be();
  if (!count) return std::nullopt;
  std::vector<SeedRecord> records;
  records.reserve(capacity_for(*count, in, kMinRecordBytes));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto name = in.read_lp_string();
    auto seed = name ? in.read_lp_bytes() : std::nullopt;
    auto epoch = seed ? in.read_u64_be() : std::nullopt;
    if (!epoch) return std::nullopt;
    // The seed is copied into the record, so the result does not depend on the message bytes.
    records.push_back(SeedRecord{std::move(*name), {seed->begin(), seed->end()}, *epoch});
  }
  // As with the roster, trailing bytes refuse the list. Four zero bytes are a valid empty list.
  if (!in.at_end()) return std::nullopt;
  return records;
}

std::vector<SeedRecord> build_seed_records(const std::vector<std::string>& behind,
                                           const SnapshotIndex& index) {
  std::vector<SeedRecord> records;
  for (const auto& name : behind) {
    auto it = index.find(name);
    // A name without a snapshot is skipped, so the result may be shorter than `behind`; the order
    // of the others is kept.
    if (it == index.end()) continue;
    records.push_back(SeedRecord{name, it->second->seed, it->second->epoch});
  }
  return records;
}

// The parameters are references held by a coroutine, so the caller must keep them alive until the
// task has finished.
quic::Task<void> exchange_roster_as_dialer(ProofStream& stream, const SharedMeshHooks& hooks,
                                           const base::Json& own_addr,
                                           const std::set<std::string>& proven,
                                           OversizeLines& lines) {
  // Without hooks the step neither writes nor reads, and the stream stays where it was.
  if (!hooks) co_return;
  const auto offer = offer_roster(*hooks, own_addr, proven, lines);
  // After a failed write the reply is not awaited. The caller is not told, as the task carries no
  // result.
  if (!co_await write_proof_frame(*stream.send, offer)) co_return;
  auto roster = co_await read_message(stream, decode_roster_exchange);
  if (roster) hooks->roster_sink(std::move(*roster));
}

quic::Task<void> exchange_roster_as_acceptor(ProofStream& stream, const SharedMeshHooks& hooks,
                                             const base::Json& own_addr,
                                             const std::set<std::string>& proven,
                                             OversizeLines& lines) {
  // Reading comes first because the dialer writes first; if both ends began by reading, each would
  // wait for the other.
  if (!hooks) co_return;
  // The sink runs before the provider, so the offer may already hold what the dialer sent.
  auto roster = co_await read_message(stream, decode_roster_exchange);
  if (roster) hooks->roster_sink(std::move(*roster));
  // Sent even when the dialer's roster could not be read or decoded, since the dialer waits for
  // this frame before it goes on.
  const auto offer = offer_roster(*hooks, own_addr, proven, lines);
  (void)co_await write_proof_frame(*stream.send, offer);
}

quic::Task<void> exchange_records_as_dialer(ProofStream& stream, const SharedMeshHooks& hooks,
                                            const std::vector<std::string>& behind,
                                            const SnapshotIndex& index, OversizeLines& lines) {
  if (!hooks) co_return;
  // With nothing to send this is still a four-byte message holding a zero count. The peer gets a
  // frame it can accept, whereas a frame of length 0 would be refused.
  const auto records = offer_records(behind, index, lines);
  if (!co_await write_proof_frame(*stream.send, records)) co_return;
  auto received = co_await read_message(stream, decode_named_blob_list);
  if (received) hand_records(*hooks, *received);
}

quic::Task<void> exchange_records_as_acceptor(ProofStream& stream, const SharedMeshHooks& hooks,
                                              const std::vector<std::string>& behind,
                                              const SnapshotIndex& index, OversizeLines& lines) {
  if (!hooks) co_return;
  auto received = co_await read_message(stream, decode_named_blob_list);
  if (received) hand_records(*hooks, *received);
  // Built from the index the caller passed, not requested from the hooks as the roster is. A list
  // that failed to decode does not hold back this reply.
  const auto records = offer_records(behind, index, lines);
  (void)co_await write_proof_frame(*stream.send, records);
}

}  // namespace yav::mesh
