#pragma once

// The joining node's pairing host: finds a seed holder (at a given address, or through the
// meet), runs the initiator ceremony, retries once against the previous TOTP step when the code
// may just have rotated, and saves what it received: the responder's address, the subnet with its
// seed, then the merged roster with this node enrolled. Also the helpers the responder host
// shares. Runs on the net host's runtime, its saves on a thread of their own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pairing/join_error.hpp"
#include "pairing/meet.hpp"
#include "pairing/wire.hpp"
#include "quic/endpoint.hpp"
#include "quic/runtime.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

namespace yav::pairing {

// The ceremony clock's whole UNIX seconds.
[[nodiscard]] std::uint64_t ceremony_clock();

// How long a join waits for each thing, and the clock it reads; tests shrink and fix them.
struct JoinTimings {
  std::chrono::steady_clock::duration ceremony_limit = std::chrono::seconds(60);
  std::chrono::steady_clock::duration retry_pause = std::chrono::milliseconds(1200);
  std::chrono::steady_clock::duration search_every = std::chrono::milliseconds(500);
  std::chrono::steady_clock::duration search_for = std::chrono::seconds(75);
  std::chrono::steady_clock::duration probe_timeout = kMeetProbeTimeout;
  // A given responder address that never answers would otherwise hold the join, and the
  // broker thread waiting on it, for good.
  std::chrono::steady_clock::duration dial_limit = std::chrono::seconds(10);
  // The retry against the previous step waits out a holder that turned it away for a moment
  // (busy pairing another node, too many attempts at once) this long before it tries again, and
  // a lock-out of at most `longest_wait`, all within `ceremony_limit`.
  std::chrono::steady_clock::duration busy_pause = std::chrono::milliseconds(500);
  std::chrono::steady_clock::duration longest_wait = std::chrono::seconds(10);
  // Whole UNIX seconds, for the steps a join claims and searches.
  std::function<std::uint64_t()> clock = ceremony_clock;
};

inline constexpr std::string_view kRotationLine =
    "(code had just rotated — accepted against the previous step)";

// "joined subnet '<name>'", or why not. Prints the rotation line when the retry succeeded. An own
// Intro that the holder would refuse is refused before any dial. The saves wait for the stores'
// locks, and try again, within `ceremony_limit`; a join the holder took but this node could not
// save is told "joined subnet '<name>' at the holder, but this node could not save it: <file>:
// <why>; ..." (or, with the seed saved, that the roster it was handed could not be). The retry
// reports what it met: WrongCode when its confirmation failed or it ran out of time, else the
// refusal (the holder busy, its lock-out, a refused or failed dial), which it first waits out
// within `ceremony_limit` when the holder names a short wait. `own_meets` holds the meet endpoints
// this node serves, which a search does not probe.
[[nodiscard]] quic::Task<PairJoinOutcome> run_join_ceremony(
    quic::Endpoint endpoint, std::string subnet, std::string code,
    std::optional<quic::EndpointAddr> responder, JoinTimings timings = {},
    std::shared_ptr<const ServedMeets> own_meets = nullptr);

// A "yav-core/pair/0" connection to the given address (no search, no retry; NoSeedHolder
// "connect failed: no answer within <n>s" after `dial_limit`), or to the first
// seed holder the meet finds, searching every `search_every` until `search_for` has passed.
// NoSeedHolder with the last error otherwise. The search probes no meet endpoint of `own_meets`.
// A holder that refused the connection with a reason gives dial_refused (class "other").
[[nodiscard]] quic::Task<std::expected<quic::Connection, PairJoinError>> dial_pair_responder(
    quic::Endpoint endpoint, std::optional<quic::EndpointAddr> responder, std::string subnet,
    JoinTimings timings = {}, std::shared_ptr<const ServedMeets> own_meets = nullptr);

// The joiner's reply class for a ceremony error.
[[nodiscard]] PairJoinError join_error_from(const PairingError& error);

// Lowercase hex of the peer's key.
[[nodiscard]] std::string connection_remote_id_hex(const quic::Connection& connection);
// The peer's address as JSON; none when it lists no transport address.
[[nodiscard]] std::optional<base::Json> connection_address_json(const quic::Connection& connection);
// Records a peer's address (connection_address_json; nothing when none) in peer-addrs.json; a
// failure prints "PEER_ADDR_SEED_FAIL:".
void record_peer_addrs(std::optional<base::Json> address, std::string_view remote_id_hex);
// Sets the responder's address on its roster entry of `subnet`, or adds an entry for it; nothing
// when the connection shows no address.
void record_responder(store::RosterStore& roster, std::string_view subnet,
                      const quic::Connection& connection);
void record_responder(store::RosterStore& roster, std::string_view subnet, const std::string& hex,
                      std::optional<base::Json> address);
// This node's own entry, without an address, in every subnet of `subnets`.
void enroll_self(store::RosterStore& roster, const store::SubnetStore& subnets,
                 std::string_view own_id_hex);
// Why a seed holder would refuse this Intro (a field over kMaxIntroFieldBytes): which field, its
// size and by how much; none when it fits.
[[nodiscard]] std::optional<std::string> intro_fault(const Intro& intro);

}  // namespace yav::pairing
