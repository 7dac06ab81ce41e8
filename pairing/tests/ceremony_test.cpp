/*
 * Tests the pairing ceremony end to end and against scripted peers. The Ceremony fixture sets up
 * both parties' stores, keys and clocks and runs initiator and responder together over an
 * in-process pipe; tests change one of those inputs, run, then look at both outcomes, the joiner's
 * stores and the rate limiter. The Scripted fixture replaces one party with frames written in
 * advance, to reach orders and silences that a real peer would not produce. A recurring question
 * is which endings count as a failed guess.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pairing/initiator.hpp"
#include "pairing/responder.hpp"
#include "pairing/totp.hpp"
#include "pairing/wire_io.hpp"
#include "proto/identity.hpp"
#include "quic/pipe.hpp"
#include "quic/runtime.hpp"

namespace yav::pairing {
namespace {

constexpr std::uint64_t kStep = 1000;
// Seven seconds into step 1000, so the clock sits inside a step and not on its edge.
constexpr std::uint64_t kNow = kStep * kTotpStepSecs + 7;
const std::string kSubnet = "lab";

// Consecutive bytes from `base`, so seed_of(1) and seed_of(100) differ in every position.
TotpSeed seed_of(std::uint8_t base) {
  TotpSeed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(base + i);
  return seed;
}

// Entries differ only in key, subnet and lease epoch unless a test edits them; the size tests rely
// on the fixed fields.
store::RosterEntry member(std::string key, std::string subnet, std::uint64_t lease) {
  return store::RosterEntry{std::move(key), std::move(subnet), "desk", "m-1", std::nullopt, "5",
                            lease};
}

using InitiatorOutcome = std::expected<void, PairingError>;
using ResponderOutcome = std::expected<AcceptedJoiner, PairingError>;

// The two halves of a ceremony on one in-process pipe: the joiner's stores and claim on one end,
// the seed holder's stores and rate limiter on the other.
class Ceremony : public ::testing::Test {
 protected:
  // The holder gets one member and one tombstone in the claimed subnet and one of each in another,
  // so a roster that was not filtered would show.
  Ceremony() {
    (void)store::add_subnet(holder_subnets, kSubnet, seed, 42);
    holder_roster.members.push_back(member(proto::public_key_hex(holder_key), kSubnet, 3));
    holder_roster.members.push_back(member("other-subnet-member", "elsewhere", 1));
    holder_roster.tombstones.push_back({"gone", kSubnet, "9"});
    holder_roster.tombstones.push_back({"gone-elsewhere", "elsewhere", "9"});
    claim = JoinClaim{kSubnet, pairing_code(seed, kStep), kNow, 0, Intro{"laptop", "m-2"}};
  }

  // Both sides to their ends.
  std::pair<InitiatorOutcome, ResponderOutcome> run() {
    // End a is the joiner's and end b the holder's; what one writes, the other reads.
    auto [a, b] = quic::duplex_pipe();
    auto [a_read, a_write] = std::move(a).split();
    auto [b_read, b_write] = std::move(b).split();
    PairSend joiner_send(std::move(a_write));
    PairRecv joiner_recv(std::move(a_read));
    PairSend holder_send(std::move(b_write));
    PairRecv holder_recv(std::move(b_read));
    return rt.block_on([&]() -> quic::Task<std::pair<InitiatorOutcome, ResponderOutcome>> {
      using namespace asio::experimental::awaitable_operators;
      // The && operator waits for both coroutines. A refusal is a returned value and not an
      // exception, so one side failing does not cancel the other and both outcomes can be checked.
      auto [joined, accepted] =
          co_await (run_initiator_on(joiner_send, joiner_recv, joiner_key, holder_key, claim,
                                     joiner_subnets, joiner_roster) &&
                    accept_pairing_on(holder_send, holder_recv, joiner_key, holder_key,
                                      holder_subnets, holder_roster, limiter, holder_now));
      co_return std::pair{std::move(joined), std::move(accepted)};
    }());
  }

  quic::Runtime rt{1, "yav-pair-test"};
  const proto::Identity joiner_id = proto::generate_identity();
  const proto::Identity holder_id = proto::generate_identity();
  // Members are initialized in declaration order, so the keys must stay below the identities they
  // are derived from.
  const proto::PublicKey joiner_key = proto::public_key(joiner_id);
  const proto::PublicKey holder_key = proto::public_key(holder_id);
  const TotpSeed seed = seed_of(1);
  store::SubnetStore holder_subnets;
  store::RosterStore holder_roster;
  store::SubnetStore joiner_subnets;
  store::RosterStore joiner_roster;
  RateLimiter limiter;
  // Kept apart from claim.now so that a test can set the two clocks differently.
  std::uint64_t holder_now = kNow;
  JoinClaim claim;
};

// The subnet's ceremony ended and left no failure and no lock-out behind.
void expect_no_guess_counted(const AttemptEntry* entry) {
  // A fatal assertion in a helper leaves only the helper, which is enough to avoid reading through
  // null; the calling test goes on.
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->pending);
  EXPECT_EQ(entry->failures, 0u);
  EXPECT_EQ(entry->locked_until, 0u);
}

PairingError spake_confirm_failed() {
  return PairingError{PairingError::Spake{SpakeError{SpakeError::ConfirmFailed{}}}};
}

TEST_F(Ceremony, RightCodeHandsOverSeedEpochAndTheSubnetsRosterOnly) {
  auto [joined, accepted] = run();
  ASSERT_TRUE(joined.has_value()) << joined.error().display();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().display();
  EXPECT_EQ(accepted->joiner_id_hex, proto::public_key_hex(joiner_key));
  EXPECT_EQ(accepted->subnet, kSubnet);
  EXPECT_EQ(accepted->intro, (Intro{"laptop", "m-2"}));

  const store::SubnetRecord* record = store::find_subnet(joiner_subnets, kSubnet);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(store::subnet_seed(*record), seed);
  EXPECT_EQ(record->epoch, 42u);
  // The holder's roster also has entries for "elsewhere"; equality with the filtered roster shows
  // that neither its member nor its tombstone crossed over.
  EXPECT_EQ(joiner_roster, store::roster_for_subnet(holder_roster, kSubnet));
  const AttemptEntry* entry = limiter.entry(kSubnet);
  ASSERT_NE(entry, nullptr);
  // Success leaves the subnet's entry in place but back at its default values.
  EXPECT_EQ(*entry, AttemptEntry{});
}

TEST_F(Ceremony, WrongCodeFailsBothSidesAndCountsOneFailure) {
  // If the right code happens to be "000000", takes "000001", so the claim is wrong whatever the
  // seed gives.
  claim.code = "000000" == pairing_code(seed, kStep) ? "000001" : "000000";
  auto [joined, accepted] = run();
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(std::holds_alternative<PairingError::Spake>(joined.error().error))
      << joined.error().display();
  ASSERT_FALSE(accepted.has_value());
  // The joiner sees the bad tag first and never confirms; the holder still reports a failed
  // confirmation.
  EXPECT_EQ(accepted.error(), spake_confirm_failed());
  // The joiner must have stored nothing from a ceremony that failed.
  EXPECT_TRUE(joiner_subnets.subnets.empty());
  EXPECT_TRUE(joiner_roster.members.empty());
  ASSERT_NE(limiter.entry(kSubnet), nullptr);
  EXPECT_EQ(limiter.entry(kSubnet)->failures, 1u);
}

// Moves only the joiner's clock. Steps 999, 1000 and 1001 are accepted by a holder at step 1000,
// while 998 and 1002 are refused.
TEST_F(Ceremony, StepWindowAroundTheResponderClock) {
  struct Row {
    std::int64_t delta;  // the joiner's step minus the responder's
    bool accepted;
  };
  const Row rows[] = {{-2, false}, {-1, true}, {0, true}, {1, true}, {2, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.delta);
    // An accepted row leaves a seed, a roster and a limiter entry behind, which would affect the
    // next row.
    joiner_subnets = {};
    joiner_roster = {};
    limiter = RateLimiter{};
    // A negative delta wraps in the unsigned addition and still lands right: 1000 and -2 give 998.
    const std::uint64_t step = kStep + row.delta;
    claim.now = step * kTotpStepSecs;
    claim.code = pairing_code(seed, step);
    auto [joined, accepted] = run();
    EXPECT_EQ(joined.has_value(), row.accepted);
    EXPECT_EQ(accepted.has_value(), row.accepted);
    if (!row.accepted) {
      // The joiner reports the same error as the holder, so the reason for the refusal reached it
      // over the pipe.
      EXPECT_EQ(joined.error(), PairingError{PairingError::TotpWindow{}});
      EXPECT_EQ(accepted.error(), PairingError{PairingError::TotpWindow{}});
      ASSERT_NE(limiter.entry(kSubnet), nullptr);
      // Refused on its Hello, before any code was tested: no failed guess, nothing pending.
      expect_no_guess_counted(limiter.entry(kSubnet));
    }
  }
}

TEST_F(Ceremony, RetryClaimsThePreviousStepWithItsCode) {
  // The clock stays in step 1000, but the offset makes the joiner claim step 999, and the code is
  // made for that step to match.
  claim.step_offset = 1;
  claim.code = pairing_code(seed, kStep - 1);
  auto [joined, accepted] = run();
  EXPECT_TRUE(joined.has_value());
  EXPECT_TRUE(accepted.has_value());
  EXPECT_EQ(claimed_step(kNow, 1), kStep - 1);
  // An offset that would go below step 0 stops there and does not wrap around to a huge unsigned
  // step.
  EXPECT_EQ(claimed_step(29, 1), 0u);
  EXPECT_EQ(claimed_step(45, 5), 0u);
}

TEST_F(Ceremony, LimiterRefusalsReachTheJoinerWithTheirWait) {
  // A ceremony still pending for the subnet.
  ASSERT_TRUE(limiter.check_attempt(kSubnet, kNow).has_value());
  auto [busy, busy_side] = run();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(),
            (PairingError{PairingError::Refused{RateLimitError{RateLimitError::Busy{}}}}));
  EXPECT_EQ(busy_side.error(), busy.error());

  // Five failures lock the subnet for 16 s; the joiner is told what remains.
  limiter = RateLimiter{};
  std::uint64_t t = kNow - 1000;
  for (std::uint32_t failures = 0; failures < 5; ++failures) {
    // Waits out the delay owed for the failures so far; an earlier attempt would be refused and
    // would not add to the count.
    t += backoff_secs(failures);
    ASSERT_TRUE(limiter.check_attempt(kSubnet, t).has_value());
    limiter.record_failure(kSubnet, t);
  }
  // Three seconds into the 16-second lock leaves the 13 seconds expected below.
  holder_now = t + 3;
  // The joiner's clock and code follow the holder's, so the lock is the only thing left to refuse
  // the claim.
  claim.now = holder_now;
  claim.code = pairing_code(seed, totp_step(holder_now));
  // A copy, not a pointer, so the later comparison can show that a refused attempt neither adds a
  // failure nor extends the lock.
  const auto before = *limiter.entry(kSubnet);
  auto [locked, locked_side] = run();
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(),
            (PairingError{PairingError::Refused{RateLimitError{RateLimitError::RetryIn{13}}}}));
  EXPECT_EQ(locked_side.error(), locked.error());
  EXPECT_EQ(*limiter.entry(kSubnet), before);
  EXPECT_TRUE(joiner_subnets.subnets.empty());
}

TEST_F(Ceremony, UnknownSubnetNeverTouchesTheLimiter) {
  claim.subnet = "nowhere";
  // Repeated so that a limiter counting unknown names would have had the chance to add an entry or
  // lock one.
  for (int i = 0; i < 3; ++i) {
    auto [joined, accepted] = run();
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().display(), "pairing rejected: unknown subnet nowhere");
    EXPECT_EQ(accepted.error(), joined.error());
  }
  EXPECT_EQ(limiter.size(), 0u);
}

TEST_F(Ceremony, MalformedStoredSeedAbortsAfterTheWindowCheck) {
  const std::string good = holder_subnets.subnets[0].seed_hex;
  // One digit short, one digit too long, and the right length with a character that is not hex.
  const std::string rows[] = {good.substr(1), good + "0", "g" + good.substr(1)};
  for (const std::string& seed_hex : rows) {
    SCOPED_TRACE(seed_hex);
    limiter = RateLimiter{};
    holder_subnets.subnets[0].seed_hex = seed_hex;
    auto [joined, accepted] = run();
    // The joiner is told only that the confirmation failed; the message about the stored seed
    // stays with the holder.
    EXPECT_EQ(joined.error(), spake_confirm_failed());
    EXPECT_EQ(accepted.error(), protocol_error("stored seed is malformed"));
    // The holder's own fault, not the joiner's guess.
    expect_no_guess_counted(limiter.entry(kSubnet));
  }
}

TEST_F(Ceremony, SeedTooLargeToFrameIsNoFailedGuessAndTheJoinerSeesWhy) {
  // Keys of 64 letters plus an index of one to three digits, enough to push the roster past one
  // frame.
  for (int i = 0; i < 700; ++i)
    holder_roster.members.push_back(member(std::string(64, 'a') + std::to_string(i), kSubnet, 0));
  auto [joined, accepted] = run();
  // The code was right, so the holder's side succeeds and reports the size it could not deliver.
  ASSERT_TRUE(accepted.has_value()) << accepted.error().display();
  ASSERT_TRUE(accepted->undelivered_seed_bytes.has_value());
  EXPECT_GT(*accepted->undelivered_seed_bytes, kMaxFrameLen);
  ASSERT_FALSE(joined.has_value());
  // The 72,246 bytes are 150 for the base section, 700 entries of 100 bytes plus 1,990 index
  // digits, and 106 for the joiner's own entry.
  EXPECT_EQ(joined.error(),
            protocol_error("the subnet's roster (72,246 bytes) is too large to hand over in one "
                           "pairing frame (limit 65,536 bytes), so the subnet takes no more "
                           "members"));
  EXPECT_TRUE(joiner_subnets.subnets.empty());
  EXPECT_EQ(*limiter.entry(kSubnet), AttemptEntry{});
}

TEST_F(Ceremony, ASeedMustLeaveRoomForTheJoinersOwnEntry) {
  // The section holds this node's entry (100 bytes) and one tombstone (13): with the Seed's
  // head, 150 bytes. 255 members of 256 bytes bring it to 65,430, and the joiner's own entry
  // (106 bytes: its key, "laptop", "m-2", no address, "30007") to the frame's 65,536.
  struct Row {
    std::size_t over;  // bytes past that
    std::optional<std::string> refused;
  };
  const Row rows[] = {
      {0, std::nullopt},
      {1,
       "the subnet's roster (65,537 bytes) is too large to hand over in one pairing frame "
       "(limit 65,536 bytes), so the subnet takes no more members"},
  };
  // Each row adds 255 members, so it has to start again from this copy.
  const store::RosterStore base = holder_roster;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.over);
    holder_roster = base;
    joiner_subnets = {};
    joiner_roster = {};
    limiter = RateLimiter{};
    for (int i = 0; i < 255; ++i) {
      std::string key = std::to_string(i);
      // Pads on the left to 64 characters, so the keys stay distinct while their entries have
      // equal size.
      key.insert(0, 64 - key.size(), 'b');
      auto filler = member(key, kSubnet, 0);
      // An entry labelled "desk" takes 100 bytes, so a 160-byte label makes it 256. Only the first
      // filler carries the extra byte, which moves the total by exactly `over`.
      filler.label = std::string(i == 0 ? 160 + row.over : 160, 'l');
      holder_roster.members.push_back(std::move(filler));
    }
    auto [joined, accepted] = run();
    ASSERT_TRUE(accepted.has_value()) << accepted.error().display();
    if (!row.refused) {
      EXPECT_TRUE(joined.has_value()) << joined.error().display();
      // The 255 fillers and the holder's own entry; the member of "elsewhere" is left out.
      EXPECT_EQ(joiner_roster.members.size(), 256u);
      continue;
    }
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error(), protocol_error(*row.refused));
    // The reported size includes the joiner's entry, although the holder's roster does not hold it
    // yet: 65,430 + 1 + 106.
    EXPECT_EQ(accepted->undelivered_seed_bytes, 65'537u);
  }
}

TEST_F(Ceremony, HeldSubnetKeepsItsSeedAndStillMergesTheRoster) {
  (void)store::add_subnet(joiner_subnets, kSubnet, seed_of(100), 7);
  auto [joined, accepted] = run();
  ASSERT_TRUE(joined.has_value());
  ASSERT_EQ(joiner_subnets.subnets.size(), 1u);
  EXPECT_EQ(store::subnet_seed(joiner_subnets.subnets[0]), seed_of(100));
  EXPECT_EQ(joiner_subnets.subnets[0].epoch, 7u);
  EXPECT_EQ(joiner_roster.members.size(), 1u);
  EXPECT_EQ(joiner_roster.tombstones.size(), 1u);
}

TEST(MergeRoster, UpsertsByLeaseEpochThenAddsTombstones) {
  store::RosterStore roster;
  roster.members.push_back(member("same", "lab", 5));
  roster.members.push_back(member("older", "lab", 5));
  roster.tombstones.push_back({"gone", "lab", "1"});
  // Incoming entries have an empty subnet; the merge fills in the name it is given, as the checks
  // on "lab" show.
  auto incoming_same = member("same", "", 5);
  incoming_same.label = "changed";
  auto incoming_newer = member("older", "", 6);
  incoming_newer.label = "newer";
  const std::vector<store::RosterEntry> members{incoming_same, incoming_newer,
                                                member("gone", "", 1)};
  const std::vector<store::Tombstone> tombstones{{"gone", "", "2"}, {"new", "", "3"}};
  merge_roster(roster, "lab", members, tombstones);
  // "same" arrives with an equal lease epoch and keeps its label, "older" goes from 5 to 6 and is
  // replaced in place, and "gone" is appended even though a tombstone names it.
  ASSERT_EQ(roster.members.size(), 3u);
  EXPECT_EQ(roster.members[0].label, "desk");
  EXPECT_EQ(roster.members[1].label, "newer");
  EXPECT_EQ(roster.members[1].lease_epoch, 6u);
  EXPECT_EQ(roster.members[2].pubkey_hex, "gone");
  EXPECT_EQ(roster.members[2].subnet, "lab");
  ASSERT_EQ(roster.tombstones.size(), 2u);
  // A tombstone already held keeps its stamp "1" although "2" arrives; only the unknown key is
  // added.
  EXPECT_EQ(roster.tombstones[0].stamp, "1");
  EXPECT_EQ(roster.tombstones[1].pubkey_hex, "new");
  EXPECT_EQ(roster.tombstones[1].subnet, "lab");
}

// One side of the ceremony against a script of frames on the other end.
class Scripted : public Ceremony {
 protected:
  Scripted() { reopen(); }

  // A new pipe, for a table's next row.
  void reopen() {
    // A script is written in full before the side under test starts to read, so the pipe is asked
    // for room for several frames.
    auto [a, b] = quic::duplex_pipe(8 * kMaxFrameLen);
    auto [a_read, a_write] = std::move(a).split();
    auto [b_read, b_write] = std::move(b).split();
    send.emplace(std::move(a_write));
    recv.emplace(std::move(a_read));
    peer_send.emplace(std::move(b_write));
    peer_recv.emplace(std::move(b_read));
  }

  // The frames on the peer's half, then the half's end unless `finish` is false (a peer that
  // stalls).
  void script(const std::vector<PairingMessage>& frames, bool finish = true) {
    rt.block_on([&]() -> quic::Task<void> {
      // Uses EXPECT because a fatal ASSERT would expand to a plain return, which a coroutine does
      // not allow.
      for (const auto& frame : frames)
        EXPECT_TRUE((co_await write_pairing_frame(*peer_send, encode_message(frame))).has_value());
      if (finish) (void)co_await peer_send->finish();
    }());
  }

  // Optional so that reopen can replace the ends and a test can drop one early, which the peer
  // reads as the end of the stream.
  std::optional<PairSend> send;
  std::optional<PairRecv> recv;
  std::optional<PairSend> peer_send;
  std::optional<PairRecv> peer_recv;
};

TEST_F(Scripted, InitiatorAnswersToOutOfOrderOrRefusingResponders) {
  // A valid Spake2 would need the key; one that fails verification is enough to reach the
  // initiator's Abort, and Abort 2 with 17 is read before it.
  script({Abort{2, 17}});
  auto outcome = rt.block_on(
      run_initiator_on(*send, *recv, joiner_key, holder_key, claim, joiner_subnets, joiner_roster));
  // The wait travels in the Abort's second field, so 17 comes back as RetryIn{17}.
  EXPECT_EQ(outcome.error(),
            (PairingError{PairingError::Refused{RateLimitError{RateLimitError::RetryIn{17}}}}));
}

TEST_F(Scripted, ResponderRefusesAFirstFrameOtherThanHelloWithoutAnAbort) {
  script({Spake1{std::vector<std::uint8_t>(33, 1)}});
  auto outcome = rt.block_on(accept_pairing_on(*send, *recv, joiner_key, holder_key, holder_subnets,
                                               holder_roster, limiter, kNow));
  EXPECT_EQ(outcome.error(), protocol_error("expected Hello, got Spake1"));
  // The frame was refused before any subnet was known, so there is nothing for the limiter to
  // record.
  EXPECT_EQ(limiter.size(), 0u);
  // Nothing was sent back: the peer reads the end of the stream once the half is dropped.
  send.reset();
  auto reply = rt.block_on(read_pairing_frame(*peer_recv));
  EXPECT_EQ(reply.error(), (PairingError{PairingError::Io{"read len: finished early"}}));
}

TEST_F(Scripted, ResponderRefusesAnOversizedIntroBeforeTheLimiter) {
  struct Row {
    Intro intro;
    std::string error;
  };
  const std::string longest(kMaxIntroFieldBytes, 'l');
  // One byte over the label's bound, a machine id far over it, and both fields exactly at the
  // bound. An empty error marks the row that must be admitted.
  const Row rows[] = {
      {{longest + "l", "m-2"}, "intro label too long: 257 bytes"},
      {{"laptop", std::string(65'000, 'm')}, "intro machine id too long: 65000 bytes"},
      {{longest, longest}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    reopen();
    limiter = RateLimiter{};
    script({Hello{kSubnet, kStep, row.intro}});
    auto outcome = rt.block_on(accept_pairing_on(*send, *recv, joiner_key, holder_key,
                                                 holder_subnets, holder_roster, limiter, kNow));
    ASSERT_FALSE(outcome.has_value());
    if (row.error.empty()) {
      // Within the bound the Hello is admitted; the script then ends before Spake1, which
      // tested no code.
      expect_no_guess_counted(limiter.entry(kSubnet));
      continue;
    }
    EXPECT_EQ(outcome.error(), protocol_error(row.error));
    EXPECT_EQ(limiter.size(), 0u);
    // Dropping the sending half ends the stream; reading that end and no frame shows that no Abort
    // was sent.
    send.reset();
    EXPECT_EQ(rt.block_on(read_pairing_frame(*peer_recv)).error(),
              (PairingError{PairingError::Io{"read len: finished early"}}));
  }
}

TEST_F(Scripted, AJoinerFrameMustComeInTimeAndOnlyATestedCodeCountsAsAFailure) {
  // A genuine msg_a for the right transcript and code, so the responder gets through its SPAKE2
  // step and goes on to wait for Confirm.
  const InitiatorStart start = start_initiator_spake(
      PairingTranscript{kSubnet, 42, kStep, joiner_key, holder_key}, claim.code);
  const PairingMessage hello = Hello{kSubnet, kStep, std::nullopt};
  const PairingMessage spake1 =
      Spake1{std::vector<std::uint8_t>(start.msg_a.begin(), start.msg_a.end())};
  struct Row {
    std::string name;
    std::vector<PairingMessage> frames;
    bool finish;
    PairingError error;
    // Expected count: 0 while no Spake1 has come, 1 after it, because the responder's answer
    // carries a tag that already tells the joiner whether its code was right.
    std::uint32_t failures;
    bool awaited = false;  // another Hello waits for the gate all along
  };
  const Row rows[] = {
      {"a Hello, then silence",
       {hello},
       false,
       PairingError{PairingError::Io{"no Spake1 within 200ms"}},
       0},
      {"a Hello, then silence while another Hello waits",
       {hello},
       false,
       PairingError{PairingError::Io{"no Spake1 within 50ms"}},
       0,
       true},
      {"a Spake1, then silence while another Hello waits",
       {hello, spake1},
       false,
       PairingError{PairingError::Io{"no Confirm within 50ms"}},
       1,
       true},
      {"a Hello, then the end",
       {hello},
       true,
       PairingError{PairingError::Io{"read len: finished early"}},
       0},
      {"a Spake1, then silence",
       {hello, spake1},
       false,
       PairingError{PairingError::Io{"no Confirm within 200ms"}},
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reopen();
    limiter = RateLimiter{};
    script(row.frames, row.finish);
    FrameBounds bounds{.alone = std::chrono::milliseconds(200),
                       .awaited = std::chrono::milliseconds(50)};
    // Completes at once, as if another Hello were already waiting, so the 50 ms bound applies and
    // not the 200 ms one.
    if (row.awaited) bounds.until_awaited = []() -> quic::Task<void> { co_return; };
    auto outcome =
        rt.block_on(accept_pairing_on(*send, *recv, joiner_key, holder_key, holder_subnets,
                                      holder_roster, limiter, kNow, std::move(bounds)));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), row.error);
    ASSERT_NE(limiter.entry(kSubnet), nullptr);
    // Whatever the ending, the attempt must be closed, or the subnet would stay busy for the next
    // joiner.
    EXPECT_FALSE(limiter.entry(kSubnet)->pending);
    EXPECT_EQ(limiter.entry(kSubnet)->failures, row.failures);
  }
}

TEST_F(Scripted, ResponderCountsAnAbortInPlaceOfConfirmAsAFailure) {
  // The joiner's Hello and a Spake1 from a real initiator start; then it gives up with Abort 6.
  const InitiatorStart start = start_initiator_spake(
      PairingTranscript{kSubnet, 42, kStep, joiner_key, holder_key}, claim.code);
  // An initiator that finds the responder's tag wrong stops in this way, so the Abort has to cost
  // a guess; otherwise codes could be tried without ever reaching the lock-out.
  script({Hello{kSubnet, kStep, std::nullopt},
          Spake1{std::vector<std::uint8_t>(start.msg_a.begin(), start.msg_a.end())},
          Abort{abort_reason::kInitiatorConfirm, 0}});
  auto outcome = rt.block_on(accept_pairing_on(*send, *recv, joiner_key, holder_key, holder_subnets,
                                               holder_roster, limiter, kNow));
  // The same error as for a wrong tag, so the holder treats both endings alike.
  EXPECT_EQ(outcome.error(), spake_confirm_failed());
  EXPECT_EQ(limiter.entry(kSubnet)->failures, 1u);
}

}  // namespace
}  // namespace yav::pairing
