#pragma once

// The seed holder's half of a pairing ceremony. `accept_pairing` takes the joiner's Hello,
// refuses a subnet it does not hold (before the rate limiter sees anything) and attempts the
// limiter does not allow, then runs the ceremony: the TOTP window, SPAKE2 keyed by the code of
// the step the joiner claimed, the joiner's confirmation, and the seed, epoch and roster section
// of the subnet. Every outcome after the limiter allowed the attempt is reported to it with the
// one `now` of the run. Nothing is written to any store; the host records the joiner. The caller
// bounds the run in time, owns the connection and holds the pairing gate around the limiter.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pairing/ratelimit.hpp"
#include "pairing/wire.hpp"
#include "pairing/wire_io.hpp"
#include "proto/identity.hpp"
#include "quic/endpoint.hpp"
#include "quic/runtime.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

namespace yav::pairing {

// Longest Intro label or machine id taken (a computer name and a digest fit many times over).
// Both go into the roster and travel in every later Seed, so one long enough to fill a frame
// would make the subnet unjoinable.
inline constexpr std::size_t kMaxIntroFieldBytes = 256;

// How long the responder waits for each of the joiner's frames after the Hello. The joiner has
// its code before it dials and answers each frame at once, so it is one round trip and a little
// work away: a joiner that takes longer is stalling, and the ceremony (and the node's pairing
// gate with it) is held only while it moves.
inline constexpr std::chrono::steady_clock::duration kJoinerFrameLimit = std::chrono::seconds(5);
// The same while another Hello waits for the gate: a round trip still fits many times over, and
// a stall then costs the one waiting little.
inline constexpr std::chrono::steady_clock::duration kAwaitedFrameLimit = std::chrono::seconds(1);

// The bound on each of the joiner's frames after the Hello, and on each of this side's until the
// joiner proved its code: `alone`, or `awaited` once another Hello waits for the gate (counted
// from the frame's start, so a frame already that late ends at once).
struct FrameBounds {
  std::chrono::steady_clock::duration alone = kJoinerFrameLimit;
  std::chrono::steady_clock::duration awaited = kAwaitedFrameLimit;
  // Returns once another Hello waits for the gate; none: nobody ever does.
  std::function<quic::Task<void>()> until_awaited;
};

// A bound as its text: "5s" for whole seconds, else "300ms".
[[nodiscard]] std::string bound_text(std::chrono::steady_clock::duration bound);

// Who joined: named by the connection's key, never by anything the joiner sent.
struct AcceptedJoiner {
  std::string joiner_id_hex;
  std::string subnet;
  std::optional<Intro> intro;
  // Set when the joiner proved the code but the subnet's Seed (its roster) is too large for a
  // frame: the size of the body it would have needed. The joiner has nothing then, so it is not
  // to be recorded; the limiter counted the success it was.
  std::optional<std::size_t> undelivered_seed_bytes;
};

struct ResponderContext {
  std::string subnet;
  std::vector<store::RosterEntry> members;  // the subnet's section of the roster
  std::vector<store::Tombstone> tombstones;
  std::uint64_t step = 0;  // the Hello's
  std::uint64_t epoch = 0;
  proto::PublicKey initiator_key;
  proto::PublicKey responder_key;
  std::uint64_t now = 0;
  std::optional<TotpSeed> seed;  // none when the stored seed does not parse
  // Each of the joiner's frames must arrive within these ("no Spake1 within 5s").
  FrameBounds frame_bounds;
  // What the joiner's own entry adds to every later Seed (0 when it is a member already): this
  // Seed must leave room for it, or the subnet's roster would outgrow the frame it travels in.
  std::size_t joiner_entry_bytes = 0;
};

// A ceremony that failed once admitted, and whether it got as far as testing a code: the
// joiner's Spake1 was taken, and with this node's answer the joiner could check one guess.
// Only such a failure counts against the subnet.
struct CeremonyFailure {
  PairingError error;
  bool code_tested = false;
};

// What arrived before the ceremony proper: the stream's halves, the joiner's key (from the
// connection) and its Hello.
struct ReceivedHello {
  PairSend send;
  PairRecv recv;
  proto::PublicKey joiner_key;
  Hello hello;
};

// Accepts the ceremony's stream ("accept_bi: {}"), takes the joiner's key from the connection
// ("invalid remote id: {}") and reads the Hello (a read error unchanged, "expected Hello, got
// {}", or "intro label too long: {} bytes" / "intro machine id too long: {} bytes" over
// kMaxIntroFieldBytes); no Abort is sent and nothing is consulted. Holds nothing, so the caller can
// bound it tightly before it takes the pairing gate.
[[nodiscard]] quic::Task<std::expected<ReceivedHello, PairingError>> receive_hello(
    const quic::Connection& connection);

// From a received Hello to the outcome: the unknown-subnet Abort, the limiter's answer, the
// ceremony and its report to the limiter (a failure that tested no code is recorded as untested,
// not as a failure). `joiner_address` is where the joiner came from, as the host records it.
[[nodiscard]] quic::Task<std::expected<AcceptedJoiner, CeremonyFailure>> admit_hello(
    PairSend& send, PairRecv& recv, const proto::PublicKey& joiner_key, Hello hello,
    const proto::PublicKey& own_key, const store::SubnetStore& subnets,
    const store::RosterStore& roster, RateLimiter& limiter, std::uint64_t now,
    FrameBounds frame_bounds = {}, std::optional<base::Json> joiner_address = std::nullopt);

// receive_hello, then admit_hello.
[[nodiscard]] quic::Task<std::expected<AcceptedJoiner, PairingError>> accept_pairing(
    const quic::Connection& connection, const proto::PublicKey& own_key,
    const store::SubnetStore& subnets, const store::RosterStore& roster, RateLimiter& limiter,
    std::uint64_t now);

// From the Hello to the outcome on given halves.
[[nodiscard]] quic::Task<std::expected<AcceptedJoiner, PairingError>> accept_pairing_on(
    PairSend& send, PairRecv& recv, const proto::PublicKey& joiner_key,
    const proto::PublicKey& own_key, const store::SubnetStore& subnets,
    const store::RosterStore& roster, RateLimiter& limiter, std::uint64_t now,
    FrameBounds frame_bounds = {});

// How the run ended once the joiner's confirmation verified.
struct SeedHandOver {
  // The Seed's body size, with room for the joiner's own entry, when that was too large to frame:
  // Done true went out and then only that length, which the joiner refuses as out of range before
  // reading any body.
  std::optional<std::size_t> undelivered_bytes;
};

// The ceremony after the Hello was admitted. The send half is finished after an Abort, Done
// false or the Seed. A joiner frame that does not arrive within the context's frame bound ends it
// with `Io` "no <kind> within <bound>" (the bound that applied); a frame of this side's that is
// not taken within it before the joiner's confirmation verified, with "<kind> not taken within
// <bound>".
[[nodiscard]] quic::Task<std::expected<SeedHandOver, CeremonyFailure>> run_pairing_responder(
    PairSend& send, PairRecv& recv, const ResponderContext& context);

}  // namespace yav::pairing
