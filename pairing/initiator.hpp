#pragma once

// The joining node's half of a pairing ceremony: one bidirectional stream on a connection made
// with "yav-core/pair/0", SPAKE2 keyed by the code and bound to both nodes' keys, then the
// subnet's seed, epoch and roster, written into the stores the caller passes in (saving them is
// the caller's work). The caller bounds the run in time and owns the connection.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pairing/wire.hpp"
#include "pairing/wire_io.hpp"
#include "proto/identity.hpp"
#include "quic/endpoint.hpp"
#include "quic/runtime.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

namespace yav::pairing {

// What the joiner asks for.
struct JoinClaim {
  std::string subnet;
  std::string code;               // the SPAKE2 password, used unchanged
  std::uint64_t now = 0;          // ceremony clock, whole UNIX seconds
  std::uint64_t step_offset = 0;  // steps claimed behind the current one
  std::optional<Intro> intro;
};

// The TOTP step of `now` less `offset`, 0 when the offset is larger.
[[nodiscard]] std::uint64_t claimed_step(std::uint64_t now, std::uint64_t offset);

// Opens a stream on `connection` ("open_bi: {}"), takes the responder's key from it and runs
// the ceremony on that stream. The stores change only once the Seed arrived: the subnet is added
// (an already held one keeps its seed and epoch) and the roster section merged.
[[nodiscard]] quic::Task<std::expected<void, PairingError>> run_pairing_initiator(
    const quic::Connection& connection, const proto::PublicKey& own_key, const JoinClaim& claim,
    store::SubnetStore& subnets, store::RosterStore& roster);

// The ceremony on given stream halves; the send half is finished after Confirm or Abort 6. A Seed
// over the frame limit gives Protocol "the subnet's roster (<n> bytes) is too large to hand over
// in one pairing frame (limit 65,536 bytes), so the subnet takes no more members".
[[nodiscard]] quic::Task<std::expected<void, PairingError>> run_initiator_on(
    PairSend& send, PairRecv& recv, const proto::PublicKey& own_key,
    const proto::PublicKey& responder_key, const JoinClaim& claim, store::SubnetStore& subnets,
    store::RosterStore& roster);

// Applies a received roster section to `roster` under `subnet`: each member upserted (a stored
// entry is replaced only by a larger lease epoch), then each tombstone added unless one exists.
// Nothing is removed.
void merge_roster(store::RosterStore& roster, std::string_view subnet,
                  std::span<const store::RosterEntry> members,
                  std::span<const store::Tombstone> tombstones);

}  // namespace yav::pairing
