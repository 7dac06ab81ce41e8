/*
 * Runs the joining side of a pairing as a fixed exchange of frames: Hello, Announce, Spake1,
 * Spake2, Confirm, Done, Seed. Each reply must be the expected kind; a failed read, an Abort or
 * another message ends the run with an error. The claim, both keys and the announced epoch feed
 * the transcript of the SPAKE2 exchange. The stores are written last, first the subnet and then
 * its roster.
 */
#include "pairing/initiator.hpp"

#include <utility>

#include "pairing/spake.hpp"
#include "pairing/totp.hpp"
#include "pairing/transcript.hpp"

namespace yav::pairing {

namespace {

// "65,536".
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so an insert never shifts the positions still to come: for 1234567 the
  // commas go in at 4 and then at 1, giving "1,234,567".
  for (auto at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// A holder whose Seed is too large for a frame sends its length alone, which the frame reader
// refuses: the subnet's roster outgrew the one frame a Seed travels in, and no later joiner can
// get it either.
PairingError seed_unreadable(PairingError error) {
  const auto* protocol = std::get_if<PairingError::Protocol>(&error.error);
  // Only a length over the limit is reworded; other errors, and a length exactly at the limit,
  // pass through unchanged.
  if (!protocol || protocol->frame_length <= kMaxFrameLen) return error;
  return protocol_error("the subnet's roster (" + grouped(protocol->frame_length) +
                        " bytes) is too large to hand over in one pairing frame (limit " +
                        grouped(kMaxFrameLen) + " bytes), so the subnet takes no more members");
}

}  // namespace

std::uint64_t claimed_step(std::uint64_t now, std::uint64_t offset) {
  const std::uint64_t step = totp_step(now);
  // Keeps the unsigned subtraction from wrapping: step 100 with offset 3 gives 97, step 2 with
  // offset 3 gives 0.
  return offset > step ? 0 : step - offset;
}

void merge_roster(store::RosterStore& roster, std::string_view subnet,
                  std::span<const store::RosterEntry> members,
                  std::span<const store::Tombstone> tombstones) {
  for (store::RosterEntry member : members) {
    // The loop variable is a copy, so the entry can be refiled under the joined subnet whatever
    // name it arrived with.
    member.subnet = std::string(subnet);
    (void)store::upsert_member(roster, std::move(member));
  }
  for (const auto& tombstone : tombstones)
    store::add_tombstone(roster, subnet, tombstone.pubkey_hex, tombstone.stamp);
}

quic::Task<std::expected<void, PairingError>> run_initiator_on(
    PairSend& send, PairRecv& recv, const proto::PublicKey& own_key,
    const proto::PublicKey& responder_key, const JoinClaim& claim, store::SubnetStore& subnets,
    store::RosterStore& roster) {
  using Result = std::expected<void, PairingError>;
  // Computed once, because the Hello and the transcript must carry the same step.
  const std::uint64_t step = claimed_step(claim.now, claim.step_offset);
  if (auto sent = co_await write_pairing_frame(send, encode_hello(claim.subnet, step, claim.intro));
      !sent) {
    co_return sent;
  }

  auto announce = co_await read_pairing_frame(recv);
  if (!announce) co_return std::unexpected(std::move(announce.error()));
  if (const auto* abort = std::get_if<Abort>(&*announce))
    co_return std::unexpected(abort_to_error(abort->reason, abort->value, claim.subnet));
  const auto* epoch = std::get_if<Announce>(&*announce);
  if (!epoch) co_return std::unexpected(unexpected_message("Announce", *announce));

  // Can't be built before the Announce, which supplies the epoch. Both sides must use the same
  // values here, or their confirmation tags won't match.
  const PairingTranscript transcript{claim.subnet, epoch->epoch, step, own_key, responder_key};
  InitiatorStart start = start_initiator_spake(transcript, claim.code);
  if (auto sent = co_await write_pairing_frame(send, encode_spake1(start.msg_a)); !sent) {
    co_return sent;
  }

  auto reply = co_await read_pairing_frame(recv);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (const auto* abort = std::get_if<Abort>(&*reply))
    co_return std::unexpected(abort_to_error(abort->reason, abort->value, claim.subnet));
  const auto* spake2 = std::get_if<Spake2>(&*reply);
  if (!spake2) co_return std::unexpected(unexpected_message("Spake2", *reply));

  // The state is moved in, so it serves a single attempt. This side's tag goes out only if the
  // finish succeeds; otherwise an Abort is sent, and if that send fails too, its error is the one
  // returned.
  auto own_tag = finish_initiator_spake(std::move(start.state), spake2->msg, spake2->tag);
  if (!own_tag) {
    if (auto sent = co_await send_abort(send, abort_reason::kInitiatorConfirm, 0); !sent) {
      co_return sent;
    }
    co_return std::unexpected(PairingError{PairingError::Spake{std::move(own_tag.error())}});
  }
  if (auto sent = co_await write_pairing_frame(send, encode_confirm(*own_tag)); !sent) {
    co_return sent;
  }
  (void)co_await send.finish();

  auto done = co_await read_pairing_frame(recv);
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (const auto* abort = std::get_if<Abort>(&*done))
    co_return std::unexpected(abort_to_error(abort->reason, abort->value, claim.subnet));
  const auto* verdict = std::get_if<Done>(&*done);
  if (!verdict) co_return std::unexpected(unexpected_message("Done", *done));
  // A Done can still carry a refusal, which is reported as a failed confirmation, and no Seed is
  // read.
  if (!verdict->accepted) {
    co_return std::unexpected(
        PairingError{PairingError::Spake{SpakeError{SpakeError::ConfirmFailed{}}}});
  }

  auto seed_frame = co_await read_pairing_frame(recv);
  if (!seed_frame) co_return std::unexpected(seed_unreadable(std::move(seed_frame.error())));
  auto* seed = std::get_if<Seed>(&*seed_frame);
  if (!seed) co_return std::unexpected(unexpected_message("Seed", *seed_frame));

  // The Announce's epoch served the transcript only; the record keeps the Seed's.
  if (auto added = store::add_subnet(subnets, claim.subnet, seed->seed, seed->epoch);
      !added && added.error().kind != store::SubnetError::Kind::AlreadyExists) {
    co_return std::unexpected(protocol_error("seed store: " + added.error().display()));
  }
  // Reached also when the subnet was already held, so pairing again still merges the roster; any
  // other store error has returned by now with the roster untouched.
  merge_roster(roster, claim.subnet, seed->members, seed->tombstones);
  co_return Result{};
}

quic::Task<std::expected<void, PairingError>> run_pairing_initiator(
    const quic::Connection& connection, const proto::PublicKey& own_key, const JoinClaim& claim,
    store::SubnetStore& subnets, store::RosterStore& roster) {
  auto stream = co_await connection.open_bi();
  if (!stream)
    co_return std::unexpected(PairingError{PairingError::Io{"open_bi: " + stream.error()}});
  auto responder_key = remote_public_key(connection);
  if (!responder_key) co_return std::unexpected(std::move(responder_key.error()));
  // run_initiator_on takes both halves by reference, so they live in this coroutine's frame and
  // the call is awaited here.
  PairSend send(std::move(stream->send));
  PairRecv recv(std::move(stream->recv));
  co_return co_await run_initiator_on(send, recv, own_key, *responder_key, claim, subnets, roster);
}

}  // namespace yav::pairing
