#include "pairing/responder.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "pairing/bytes.hpp"
#include "pairing/rendezvous.hpp"
#include "pairing/spake.hpp"
#include "pairing/totp.hpp"
#include "pairing/transcript.hpp"

namespace yav::pairing {
namespace {

PairingError spake_failure(SpakeError error) {
  return PairingError{PairingError::Spake{std::move(error)}};
}

PairingError confirm_failed() { return spake_failure(SpakeError{SpakeError::ConfirmFailed{}}); }

// Ends at `start` + the awaited bound, once another Hello waits for the gate.
quic::Task<void> awaited_deadline(const FrameBounds& bounds,
                                  std::chrono::steady_clock::time_point start) {
  co_await bounds.until_awaited();
  const auto left = start + bounds.awaited - std::chrono::steady_clock::now();
  if (left > std::chrono::steady_clock::duration::zero()) co_await quic::sleep_for(left);
}

// Ends when the frame begun at `start` is past its bound, with the bound that applied.
quic::Task<std::chrono::steady_clock::duration> frame_deadline(
    const FrameBounds& bounds, std::chrono::steady_clock::time_point start) {
  if (!bounds.until_awaited || bounds.awaited >= bounds.alone) {
    co_await quic::sleep_for(bounds.alone);
    co_return bounds.alone;
  }
  using namespace asio::experimental::awaitable_operators;
  const auto ended = co_await (quic::sleep_for(bounds.alone) || awaited_deadline(bounds, start));
  co_return ended.index() == 0 ? bounds.alone : bounds.awaited;
}

// `op`, or the bound that passed first (the op is then cancelled where it stood). Bounded, as the
// joiner's frames are: a joiner that does not read, or a connection that is gone, must not hold
// the ceremony (and the node's pairing gate) past its frame bound either.
template <class T>
quic::Task<std::variant<T, std::chrono::steady_clock::duration>> within_frame_bound(
    quic::Task<T> op, const FrameBounds& bounds) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (std::move(op) || frame_deadline(bounds, std::chrono::steady_clock::now()));
}

// An Abort written and the half finished; the write's error when that failed, which then
// replaces the result the caller meant to give.
quic::Task<std::optional<PairingError>> write_abort(PairSend& send, std::uint8_t reason,
                                                    std::uint64_t value,
                                                    const FrameBounds& bounds) {
  auto sent = co_await within_frame_bound(send_abort(send, reason, value), bounds);
  if (const auto* bound = std::get_if<1>(&sent))
    co_return PairingError{PairingError::Io{"Abort not taken within " + bound_text(*bound)}};
  if (auto& written = std::get<0>(sent); !written) co_return written.error();
  co_return std::nullopt;
}

// One frame of this side's before the joiner proved its code, within its bound.
quic::Task<std::expected<void, PairingError>> write_within(PairSend& send,
                                                           std::span<const std::uint8_t> body,
                                                           std::string_view kind,
                                                           const FrameBounds& bounds) {
  auto sent = co_await within_frame_bound(write_pairing_frame(send, body), bounds);
  if (const auto* bound = std::get_if<1>(&sent)) {
    co_return std::unexpected(PairingError{
        PairingError::Io{std::string(kind) + " not taken within " + bound_text(*bound)}});
  }
  co_return std::move(std::get<0>(sent));
}

// The length of a frame no reader takes, and the end of the half: the joiner learns from the
// length alone that its Seed cannot arrive ("frame length {} out of range"), and no body it
// would refuse unread crosses the network.
quic::Task<std::expected<void, PairingError>> write_oversized_length(PairSend& send,
                                                                     std::size_t body_size) {
  const auto length = be_bytes<4>(body_size);
  if (auto written = co_await send.write_all(length); !written) {
    co_return std::unexpected(PairingError{PairingError::Io{"write len: " + written.error()}});
  }
  (void)co_await send.finish();
  co_return std::expected<void, PairingError>{};
}

// One frame of the joiner's, which must arrive whole within its bound.
quic::Task<std::expected<PairingMessage, PairingError>> read_joiner_frame(
    PairRecv& recv, std::string_view kind, const FrameBounds& bounds) {
  auto frame = co_await within_frame_bound(read_pairing_frame(recv), bounds);
  if (const auto* bound = std::get_if<1>(&frame)) {
    co_return std::unexpected(PairingError{
        PairingError::Io{"no " + std::string(kind) + " within " + bound_text(*bound)}});
  }
  co_return std::move(std::get<0>(frame));
}

// The ceremony proper; `code_tested` is set once the joiner's Spake1 is taken.
quic::Task<std::expected<SeedHandOver, PairingError>> hand_over(PairSend& send, PairRecv& recv,
                                                                const ResponderContext& context,
                                                                bool& code_tested) {
  if (!step_within_window(totp_step(context.now), context.step)) {
    PairingError result{PairingError::TotpWindow{}};
    if (auto failed =
            co_await write_abort(send, abort_reason::kTotpWindow, 0, context.frame_bounds))
      result = *failed;
    co_return std::unexpected(std::move(result));
  }
  if (!context.seed) {
    PairingError result = protocol_error("stored seed is malformed");
    if (auto failed =
            co_await write_abort(send, abort_reason::kResponderSpake, 0, context.frame_bounds))
      result = *failed;
    co_return std::unexpected(std::move(result));
  }
  // The code of the step the joiner claimed, which may be one behind or ahead of ours.
  const std::string code = pairing_code(*context.seed, context.step);

  const auto announce = encode_announce(context.epoch);
  if (auto sent = co_await write_within(send, announce, "Announce", context.frame_bounds); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }

  auto first = co_await read_joiner_frame(recv, "Spake1", context.frame_bounds);
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (std::holds_alternative<Abort>(*first)) co_return std::unexpected(confirm_failed());
  const auto* spake1 = std::get_if<Spake1>(&*first);
  if (!spake1) co_return std::unexpected(unexpected_message("Spake1", *first));
  code_tested = true;

  const PairingTranscript transcript{context.subnet, context.epoch, context.step,
                                     context.initiator_key, context.responder_key};
  auto start = start_responder_spake(transcript, code, spake1->msg);
  if (!start) {
    PairingError result = spake_failure(std::move(start.error()));
    if (auto failed =
            co_await write_abort(send, abort_reason::kResponderSpake, 0, context.frame_bounds))
      result = *failed;
    co_return std::unexpected(std::move(result));
  }
  const auto spake2 = encode_spake2(start->msg_b, start->responder_tag);
  if (auto sent = co_await write_within(send, spake2, "Spake2", context.frame_bounds); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }

  auto second = co_await read_joiner_frame(recv, "Confirm", context.frame_bounds);
  if (!second) co_return std::unexpected(std::move(second.error()));
  if (std::holds_alternative<Abort>(*second)) co_return std::unexpected(confirm_failed());
  const auto* confirm = std::get_if<Confirm>(&*second);
  if (!confirm) co_return std::unexpected(unexpected_message("Confirm", *second));

  if (auto verified = verify_initiator_confirm(std::move(start->state), confirm->tag); !verified) {
    if (auto sent = co_await write_pairing_frame(send, encode_done(false)); !sent)
      co_return std::unexpected(std::move(sent.error()));
    (void)co_await send.finish();
    co_return std::unexpected(spake_failure(std::move(verified.error())));
  }
  // The code was right, so this is no failed guess whatever the Seed's size. A Seed too large
  // for a frame once the joiner is in it (a roster that outgrew it) still gets Done true and then
  // only that length, so the joiner fails on reading it and the caller can say why.
  const auto seed_body =
      encode_seed(*context.seed, context.epoch, context.members, context.tombstones);
  if (auto sent = co_await write_pairing_frame(send, encode_done(true)); !sent)
    co_return std::unexpected(std::move(sent.error()));
  if (const std::size_t with_joiner = seed_body.size() + context.joiner_entry_bytes;
      with_joiner > kMaxFrameLen) {
    if (auto sent = co_await write_oversized_length(send, with_joiner); !sent)
      co_return std::unexpected(std::move(sent.error()));
    co_return SeedHandOver{with_joiner};
  }
  if (auto sent = co_await write_pairing_frame(send, seed_body); !sent)
    co_return std::unexpected(std::move(sent.error()));
  (void)co_await send.finish();
  co_return SeedHandOver{};
}

}  // namespace

std::string bound_text(std::chrono::steady_clock::duration bound) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

quic::Task<std::expected<SeedHandOver, CeremonyFailure>> run_pairing_responder(
    PairSend& send, PairRecv& recv, const ResponderContext& context) {
  bool code_tested = false;
  auto outcome = co_await hand_over(send, recv, context, code_tested);
  if (!outcome) co_return std::unexpected(CeremonyFailure{std::move(outcome.error()), code_tested});
  co_return *outcome;
}

namespace {

PairingError too_long(std::string_view what, const std::string& field) {
  return protocol_error(std::string(what) + " too long: " + std::to_string(field.size()) +
                        " bytes");
}

quic::Task<std::expected<Hello, PairingError>> read_hello(PairRecv& recv) {
  auto first = co_await read_pairing_frame(recv);
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto* hello = std::get_if<Hello>(&*first);
  if (!hello) co_return std::unexpected(unexpected_message("Hello", *first));
  if (hello->intro) {
    if (hello->intro->label.size() > kMaxIntroFieldBytes)
      co_return std::unexpected(too_long("intro label", hello->intro->label));
    if (hello->intro->machine_id.size() > kMaxIntroFieldBytes)
      co_return std::unexpected(too_long("intro machine id", hello->intro->machine_id));
  }
  co_return std::move(*hello);
}

}  // namespace

quic::Task<std::expected<AcceptedJoiner, CeremonyFailure>> admit_hello(
    PairSend& send, PairRecv& recv, const proto::PublicKey& joiner_key, Hello hello,
    const proto::PublicKey& own_key, const store::SubnetStore& subnets,
    const store::RosterStore& roster, RateLimiter& limiter, std::uint64_t now,
    FrameBounds frame_bounds, std::optional<base::Json> joiner_address) {
  // Unknown subnets never reach the limiter, so naming one cannot lock anything out.
  const store::SubnetRecord* record = store::find_subnet(subnets, hello.subnet);
  if (!record) {
    PairingError result{PairingError::UnknownSubnet{hello.subnet}};
    if (auto failed = co_await write_abort(send, abort_reason::kUnknownSubnet, 0, frame_bounds))
      result = *failed;
    co_return std::unexpected(CeremonyFailure{std::move(result)});
  }
  if (auto allowed = limiter.check_attempt(hello.subnet, now); !allowed) {
    const auto* retry = std::get_if<RateLimitError::RetryIn>(&allowed.error().error);
    const std::uint8_t reason = retry ? abort_reason::kRetryIn : abort_reason::kBusy;
    const std::uint64_t value = retry ? retry->secs : 0;
    PairingError result{PairingError::Refused{allowed.error()}};
    if (auto failed = co_await write_abort(send, reason, value, frame_bounds)) result = *failed;
    co_return std::unexpected(CeremonyFailure{std::move(result)});
  }

  store::RosterStore section = store::roster_for_subnet(roster, hello.subnet);
  const std::string joiner_hex = proto::public_key_hex(joiner_key);
  const bool member = std::any_of(section.members.begin(), section.members.end(),
                                  [&](const auto& m) { return m.pubkey_hex == joiner_hex; });
  // As the host records it: an entry already there stays as it is.
  const store::RosterEntry joiner_entry{joiner_hex,
                                        hello.subnet,
                                        hello.intro ? hello.intro->label : "",
                                        hello.intro ? hello.intro->machine_id : "",
                                        std::move(joiner_address),
                                        std::to_string(now),
                                        0};
  const ResponderContext context{
      .subnet = hello.subnet,
      .members = std::move(section.members),
      .tombstones = std::move(section.tombstones),
      .step = hello.step,
      .epoch = record->epoch,
      .initiator_key = joiner_key,
      .responder_key = own_key,
      .now = now,
      .seed = store::subnet_seed(*record),
      .frame_bounds = std::move(frame_bounds),
      .joiner_entry_bytes = member ? 0 : seed_member_bytes(joiner_entry),
  };
  auto outcome = co_await run_pairing_responder(send, recv, context);
  if (!outcome) {
    // A joiner that stalls or leaves before its Spake1 guessed nothing; counting it would let
    // anyone who knows the subnet's name lock it out without a single guess.
    if (outcome.error().code_tested) {
      limiter.record_failure(hello.subnet, now);
    } else {
      limiter.record_untested(hello.subnet);
    }
    co_return std::unexpected(std::move(outcome.error()));
  }
  limiter.record_success(hello.subnet);
  co_return AcceptedJoiner{joiner_hex, hello.subnet, std::move(hello.intro),
                           outcome->undelivered_bytes};
}

quic::Task<std::expected<AcceptedJoiner, PairingError>> accept_pairing_on(
    PairSend& send, PairRecv& recv, const proto::PublicKey& joiner_key,
    const proto::PublicKey& own_key, const store::SubnetStore& subnets,
    const store::RosterStore& roster, RateLimiter& limiter, std::uint64_t now,
    FrameBounds frame_bounds) {
  auto hello = co_await read_hello(recv);
  if (!hello) co_return std::unexpected(std::move(hello.error()));
  auto outcome = co_await admit_hello(send, recv, joiner_key, std::move(*hello), own_key, subnets,
                                      roster, limiter, now, std::move(frame_bounds));
  if (!outcome) co_return std::unexpected(std::move(outcome.error().error));
  co_return std::move(*outcome);
}

quic::Task<std::expected<ReceivedHello, PairingError>> receive_hello(
    const quic::Connection& connection) {
  auto stream = co_await connection.accept_bi();
  if (!stream) {
    co_return std::unexpected(PairingError{PairingError::Io{"accept_bi: " + stream.error()}});
  }
  auto joiner_key = remote_public_key(connection);
  if (!joiner_key) co_return std::unexpected(std::move(joiner_key.error()));
  PairSend send(std::move(stream->send));
  PairRecv recv(std::move(stream->recv));
  auto hello = co_await read_hello(recv);
  if (!hello) co_return std::unexpected(std::move(hello.error()));
  co_return ReceivedHello{std::move(send), std::move(recv), *joiner_key, std::move(*hello)};
}

quic::Task<std::expected<AcceptedJoiner, PairingError>> accept_pairing(
    const quic::Connection& connection, const proto::PublicKey& own_key,
    const store::SubnetStore& subnets, const store::RosterStore& roster, RateLimiter& limiter,
    std::uint64_t now) {
  auto received = co_await receive_hello(connection);
  if (!received) co_return std::unexpected(std::move(received.error()));
  auto outcome =
      co_await admit_hello(received->send, received->recv, received->joiner_key,
                           std::move(received->hello), own_key, subnets, roster, limiter, now);
  if (!outcome) co_return std::unexpected(std::move(outcome.error().error));
  co_return std::move(*outcome);
}

}  // namespace yav::pairing
