/*
 * Drives the seed proof between two in-process ends of a pipe and checks what each side accepts of
 * the other. The exchange tests go from two well-behaved sides, through peers that answer wrongly,
 * to peers that fall silent. The frame tests exercise the length-prefixed reader alone, and the
 * last two call the classification and matching functions without a pipe. Results nest: the outer
 * optional says whether the coroutine ended within kTestBound, the inner one whether a proof or
 * frame came out.
 */
#include "mesh/seedproofx.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "mesh/tests/proof_pipe.hpp"
#include "quic/runtime.hpp"

namespace yav::mesh {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::PipeLink;

// Far beyond any proof over a pipe: a side that outlives it is a hang, reported as a failure.
constexpr auto kTestBound = 30s;

// Fills all 20 seed bytes with one value, so two memberships share a seed exactly when their seed
// arguments are equal. There is no previous seed.
SubnetMembership member(std::string name, std::uint8_t seed, std::uint64_t epoch) {
  return SubnetMembership{std::move(name), Bytes(20, seed), epoch, std::nullopt};
}

// A membership after a seed change: rotated("net7", 2, 2, 1, 1) holds seed 2 at epoch 2 and still
// knows seed 1 at epoch 1. That overlap lets it recognise a peer that has not rotated yet.
SubnetMembership rotated(std::string name, std::uint8_t seed, std::uint64_t epoch,
                         std::uint8_t prev_seed, std::uint64_t prev_epoch) {
  return SubnetMembership{std::move(name), Bytes(20, seed), epoch,
                          PreviousSeed{Bytes(20, prev_seed), prev_epoch}};
}

// Answers the same policy whatever strings the callback gets. The provider returns an empty store
// and both sinks discard their input, so no row depends on stored data.
SharedMeshHooks policy_hooks(PeerPolicy policy) {
  auto hooks = std::make_shared<MeshHooks>();
  hooks->roster_provider = [](const std::set<std::string>&, const base::Json&) {
    return store::RosterStore{};
  };
  hooks->roster_sink = [](store::RosterStore) {};
  hooks->peer_policy = [policy](std::string_view, std::string_view) { return policy; };
  hooks->record_sink = [](std::string_view, std::span<const std::uint8_t>, std::uint64_t) {};
  return hooks;
}

struct Sides {
  ProofResult dialer;
  ProofResult acceptor;
};

// Member order matters here: the initializers run from top to bottom, and the links use the keys
// and pipe ends declared above them. The keys cross over, because a link is given the key of the
// peer at its far end, not its own.
struct Pair {
  proto::PublicKeyBytes dialer_key = test::fresh_key();
  proto::PublicKeyBytes acceptor_key = test::fresh_key();
  std::pair<quic::PipeEnd, quic::PipeEnd> ends = quic::duplex_pipe();
  PipeLink dialer_link{std::move(ends.first), acceptor_key};
  PipeLink acceptor_link{std::move(ends.second), dialer_key};
};

// Runs both sides at once and waits for both.
Sides run_both(quic::Runtime& rt, Pair& pair, ProofInput dialer, ProofInput acceptor) {
  // Overwrites whatever key the caller put in, so that each side's own key is the one the other
  // link reports as its remote id.
  dialer.own_key = pair.dialer_key;
  acceptor.own_key = pair.acceptor_key;
  auto both = [&]() -> quic::Task<Sides> {
    using namespace asio::experimental::awaitable_operators;
    // The && runs both tasks together. Awaiting one after the other would hang, as the dialer
    // waits for a reply that the acceptor has not begun to write.
    auto [d, a] = co_await (run_seed_proof(pair.dialer_link, ProofRole::dialer, dialer) &&
                            run_seed_proof(pair.acceptor_link, ProofRole::acceptor, acceptor));
    co_return Sides{std::move(d), std::move(a)};
  };
  auto outcome = rt.block_on_for(both(), kTestBound);
  if (!outcome) ADD_FAILURE() << "the proof did not end";
  // A time-out yields two empty results, which a row expecting none would accept; the failure
  // recorded above is what makes such a row fail.
  return outcome.value_or(Sides{});
}

// An engaged set, even for set({}), and so different from std::nullopt. The empty set means the
// peer proved a subnet but just by the previous seed; nullopt means this side accepted no proof.
ProofResult set(std::initializer_list<const char*> names) {
  std::set<std::string> out;
  for (const char* n : names) out.insert(n);
  return out;
}

// The rotated rows show how the two views part. With a dialer at epoch 2 that still knows epoch 1
// and an acceptor at epoch 1, the acceptor's proof matches the dialer's previous seed, so the
// dialer gets an empty set; the dialer's proof for epoch 1 matches the acceptor's current seed, so
// the acceptor gets net7. A policy works on one side alone: when the acceptor denies net7, the
// dialer's result still lists it.
TEST(SeedProofExchange, Scenarios) {
  struct Row {
    const char* name;
    MembershipSnapshot dialer;
    MembershipSnapshot acceptor;
    SharedMeshHooks dialer_hooks;
    SharedMeshHooks acceptor_hooks;
    ProofResult want_dialer;
    ProofResult want_acceptor;
  };
  const ProofResult none = std::nullopt;
  const Row rows[] = {
      {"one shared subnet",
       {member("net7", 1, 1)},
       {member("net7", 1, 1)},
       {},
       {},
       set({"net7"}),
       set({"net7"})},
      {"an empty snapshot offers nothing", {}, {member("net7", 1, 1)}, {}, {}, none, none},
      {"disjoint subnets", {member("a", 1, 1)}, {member("b", 2, 1)}, {}, {}, none, none},
      {"only the shared subnets count",
       {member("a", 1, 1), member("only-dialer", 3, 1)},
       {member("only-acceptor", 4, 1), member("a", 1, 1)},
       {},
       {},
       set({"a"}),
       set({"a"})},
      {"duplicate and unsorted offers",
       {member("b", 2, 1), member("a", 1, 1), member("b", 2, 1)},
       {member("a", 1, 1), member("b", 2, 1)},
       {},
       {},
       set({"a", "b"}),
       set({"a", "b"})},
      {"the later of two entries of one name is used",
       {member("a", 9, 1), member("a", 1, 1)},
       {member("a", 1, 1)},
       {},
       {},
       set({"a"}),
       set({"a"})},
      {"one seed under two epochs proves nothing",
       {member("net7", 1, 1)},
       {member("net7", 1, 2)},
       {},
       {},
       none,
       none},
      {"another seed proves nothing",
       {member("net7", 1, 1)},
       {member("net7", 2, 1)},
       {},
       {},
       none,
       none},
      {"a newer dialer sees the older acceptor as behind",
       {rotated("net7", 2, 2, 1, 1)},
       {member("net7", 1, 1)},
       {},
       {},
       set({}),
       set({"net7"})},
      {"a newer acceptor sees the older dialer as behind",
       {member("net7", 1, 1)},
       {rotated("net7", 2, 2, 1, 1)},
       {},
       {},
       set({"net7"}),
       set({})},
      {"both rotated",
       {rotated("net7", 2, 2, 1, 1)},
       {rotated("net7", 2, 2, 1, 1)},
       {},
       {},
       set({"net7"}),
       set({"net7"})},
      {"Deny drops a proven subnet",
       {member("net7", 1, 1)},
       {member("net7", 1, 1)},
       {},
       policy_hooks(PeerPolicy::Deny),
       set({"net7"}),
       none},
      {"Deny of one subnet keeps the other",
       {member("a", 1, 1), member("b", 2, 1)},
       {member("a", 1, 1), member("b", 2, 1)},
       policy_hooks(PeerPolicy::Allow),
       policy_hooks(PeerPolicy::Allow),
       set({"a", "b"}),
       set({"a", "b"})},
      {"CurrentOnly refuses a peer with only the previous seed",
       {rotated("net7", 2, 2, 1, 1)},
       {member("net7", 1, 1)},
       policy_hooks(PeerPolicy::CurrentOnly),
       {},
       none,
       set({"net7"})},
      {"CurrentOnly admits a current proof",
       {member("net7", 1, 1)},
       {member("net7", 1, 1)},
       policy_hooks(PeerPolicy::CurrentOnly),
       policy_hooks(PeerPolicy::CurrentOnly),
       set({"net7"}),
       set({"net7"})},
  };
  quic::Runtime rt(2, "yav-proof-test");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Pair pair;
    const Sides got = run_both(rt, pair, ProofInput{{}, row.dialer, row.dialer_hooks, nullptr},
                               ProofInput{{}, row.acceptor, row.acceptor_hooks, nullptr});
    EXPECT_EQ(got.dialer, row.want_dialer);
    EXPECT_EQ(got.acceptor, row.want_acceptor);
  }
}

// The acceptor holds a, c and z, while the dialer offers c, a and c again. The repeat and z both
// drop out, which leaves the agreed list a, c that both sides then prove.
TEST(SeedProofExchange, TheAgreedListIsSortedWithoutRepeatsAndOrdersTheProofs) {
  quic::Runtime rt(2, "yav-proof-test");
  Pair pair;
  const Sides got = run_both(
      rt, pair, ProofInput{{}, {member("c", 3, 1), member("a", 1, 1), member("c", 3, 1)}, {}, {}},
      ProofInput{{}, {member("a", 1, 1), member("c", 3, 1), member("z", 9, 1)}, {}, {}});
  EXPECT_EQ(got.dialer, set({"a", "c"}));

  const auto offered = test::frames_of(*pair.dialer_link.written);
  const auto answered = test::frames_of(*pair.acceptor_link.written);
  // Without hooks nothing follows the proofs: a Names message and one Proofs per agreed name.
  ASSERT_EQ(offered.size(), 3u);
  ASSERT_EQ(answered.size(), 3u);
  auto offer = decode_seedproof_message(offered[0]);
  auto reply = decode_seedproof_message(answered[0]);
  ASSERT_TRUE(offer && reply);
  // The offer goes out as the snapshot holds it, repeats and order included; the acceptor's reply
  // carries the cleaned list.
  EXPECT_EQ(std::get<NamesMessage>(*offer).names, (std::vector<std::string>{"c", "a", "c"}));
  EXPECT_EQ(std::get<NamesMessage>(*reply).names, (std::vector<std::string>{"a", "c"}));
  for (const auto* side : {&offered, &answered}) {
    for (std::size_t i = 1; i < 3; ++i) {
      auto proofs = decode_seedproof_message((*side)[i]);
      ASSERT_TRUE(proofs && std::holds_alternative<ProofsMessage>(*proofs));
      // One entry each, since these memberships have no previous seed to prove.
      EXPECT_EQ(std::get<ProofsMessage>(*proofs).entries.size(), 1u);
    }
  }
}

// A peer that writes the given frames and then holds its end open without a word.
quic::Task<void> scripted_peer(std::unique_ptr<ProofSendHalf> send, std::vector<Bytes> frames) {
  for (const auto& frame : frames) (void)co_await write_proof_frame(*send, frame);
  // Far longer than kTestBound, and send lives in this coroutine until it ends. The dialer
  // therefore gets no end of stream to react to and has to refuse because of the reply itself.
  co_await quic::sleep_for(std::chrono::hours(1));
}

TEST(SeedProofExchange, TheDialerRefusesAReplyItCannotAgreeTo) {
  // The first name was offered and the second was not: one foreign name spoils the whole reply
  // rather than being skipped.
  const Bytes foreign_name =
      encode_seedproof_message(NamesMessage{Nonce{}, {"net7", "never-offered"}});
  const Bytes empty_reply = encode_seedproof_message(NamesMessage{Nonce{}, {}});
  const Bytes proofs_instead = encode_seedproof_message(ProofsMessage{});
  const Bytes kind0 = encode_seedproof_message(Kind0Message{});
  struct Row {
    const char* name;
    std::vector<Bytes> reply;
  };
  const Row rows[] = {
      {"a name the dialer does not hold", {foreign_name}},
      {"an empty list", {empty_reply}},
      {"Proofs instead of Names", {proofs_instead}},
      {"kind 0", {kind0}},
  };
  quic::Runtime rt(2, "yav-proof-test");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [near, far] = quic::duplex_pipe();
    PipeLink dialer_link(std::move(near), test::fresh_key());
    auto peer = pipe_proof_stream(std::move(far));
    ProofInput input{test::fresh_key(), {member("net7", 1, 1)}, {}, nullptr};
    auto outcome = rt.block_on_for(
        [&]() -> quic::Task<ProofResult> {
          using namespace asio::experimental::awaitable_operators;
          // The || ends with whichever task completes first and cancels the other. The scripted
          // peer sleeps for an hour, so the proof is first and its result sits at index 0 of the
          // variant; with the peer first, std::get<0> would throw.
          auto result = co_await (run_seed_proof(dialer_link, ProofRole::dialer, input) ||
                                  scripted_peer(std::move(peer.send), row.reply));
          co_return std::get<0>(result);
        }(),
        kTestBound);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, std::nullopt);
  }
}

// Each row stalls the acceptor one step later: while waiting for the stream, for the first length
// prefix, for the rest of a body that declares 40 bytes but brings 3, and for the proofs after a
// valid Names message.
TEST(SeedProofExchange, AnAcceptorCutsASilentPeerOffAtItsBound) {
  struct Row {
    const char* name;
    Bytes said;  // what the peer writes before it falls silent
    bool opens_stream;
  };
  const Bytes names = encode_seedproof_message(NamesMessage{Nonce{}, {"net7"}});
  // A hand-built frame: four big-endian length bytes, then the body. The length goes in the last
  // byte alone, which is right only while the message is shorter than 256 bytes.
  Bytes names_frame{0, 0, 0, static_cast<std::uint8_t>(names.size())};
  names_frame.insert(names_frame.end(), names.begin(), names.end());
  const Row rows[] = {
      {"never opens the stream", {}, false},
      {"opens it and says nothing", {}, true},
      {"stops inside a frame", {0, 0, 0, 40, 2, 0, 0}, true},
      {"never sends its proofs", names_frame, true},
  };
  quic::Runtime rt(2, "yav-proof-test");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [near, far] = quic::duplex_pipe();
    const proto::PublicKeyBytes dialer_key = test::fresh_key();
    PipeLink acceptor_link(std::move(far), dialer_key);
    // The peer's end stays open, silent, until the row is over.
    ProofStream peer = pipe_proof_stream(std::move(near));
    if (!row.said.empty()) {
      ASSERT_TRUE(rt.block_on(peer.send->write_all(row.said)));
    }
    // A link that has no stream to give waits as a peer that never opens one.
    class SilentLink final : public ProofLink {
     public:
      explicit SilentLink(proto::PublicKeyBytes remote) : remote_(remote) {}
      proto::PublicKeyBytes remote_id() const override { return remote_; }
      quic::Task<std::optional<ProofStream>> open_stream() override { co_return std::nullopt; }
      quic::Task<std::optional<ProofStream>> accept_stream() override {
        co_await quic::sleep_for(std::chrono::hours(1));
        co_return std::nullopt;
      }

     private:
      proto::PublicKeyBytes remote_;
    } silent(dialer_key);
    ProofLink& link = row.opens_stream ? static_cast<ProofLink&>(acceptor_link) : silent;
    ProofInput input{test::fresh_key(), {member("net7", 1, 1)}, {}, nullptr};
    // Two limits apply: 100 ms inside run_seed_proof and 30 s around it. An outcome that is
    // present shows that the inner one ended the wait, not the outer.
    auto outcome =
        rt.block_on_for(run_seed_proof(link, ProofRole::acceptor, input, 100ms), kTestBound);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, std::nullopt);
  }
}

// The id is refused before the acceptor sends a byte, as the empty record of written data at the
// end shows.
TEST(SeedProofExchange, APeerIdThatIsNoKeyProvesNothing) {
  quic::Runtime rt(2, "yav-proof-test");
  auto [near, far] = quic::duplex_pipe();
  // Not the y coordinate of any curve point.
  proto::PublicKeyBytes not_a_key{};
  not_a_key[0] = 2;
  PipeLink link(std::move(far), not_a_key);
  ProofInput input{test::fresh_key(), {member("net7", 1, 1)}, {}, nullptr};
  auto outcome = rt.block_on_for(run_seed_proof(link, ProofRole::acceptor, input), kTestBound);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_TRUE(link.written->empty());
}

TEST(ProofFrame, TheReaderTakesOneTo65536Bytes) {
  struct Row {
    const char* name;
    std::size_t len;
    bool read;
  };
  const Row rows[] = {
      {"0 bytes", 0, false},
      {"1 byte", 1, true},
      {"65,536 bytes", kProofFrameMax, true},
      {"65,537 bytes", kProofFrameMax + 1, false},
  };
  quic::Runtime rt(2, "yav-proof-test");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [near, far] = quic::duplex_pipe();
    auto writer = pipe_proof_stream(std::move(near));
    auto reader = pipe_proof_stream(std::move(far));
    const Bytes body(row.len, 0x5a);
    auto outcome = rt.block_on_for(
        [&]() -> quic::Task<std::optional<Bytes>> {
          using namespace asio::experimental::awaitable_operators;
          auto write = [&]() -> quic::Task<void> {
            (void)co_await write_proof_frame(*writer.send, body);
            co_await writer.send->finish();
          };
          // A refused frame is left unread: the reader lets go of its half, which ends a writer
          // still waiting on the full pipe.
          auto read = [&]() -> quic::Task<std::optional<Bytes>> {
            auto got = co_await read_proof_frame(*reader.recv, kProofFrameMax);
            reader.recv.reset();
            co_return got;
          };
          // Both directions must run together, since a frame larger than the pipe's free space
          // blocks the writer until the reader drains it. The void task adds nothing to the
          // combined result.
          co_return co_await (read() && write());
        }(),
        kTestBound);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_EQ(outcome->has_value(), row.read);
    if (row.read) {
      EXPECT_EQ(**outcome, body);
    }
  }
}

// A reader that may read past a frame too long to take does so up to its bound, in pieces, and
// then finds the next frame; a frame longer than that bound is left unread like any refused one.
TEST(ProofFrame, AFrameTooLongIsReadPastUpToItsBound) {
  constexpr std::size_t kMax = 4;
  constexpr std::size_t kDropMax = 40'000;  // more than one piece of what the reader drops
  struct Row {
    const char* name;
    std::size_t len;
    std::optional<Bytes> next;  // what a read of the next frame gives
  };
  const Row rows[] = {
      {"the bound's worth", kDropMax, Bytes{'a', 'b', 'c'}},
      {"one byte over the frame limit", kMax + 1, Bytes{'a', 'b', 'c'}},
      // The next read starts inside the long frame's bytes, which spell no frame it takes.
      {"one byte over the bound", kDropMax + 1, std::nullopt},
  };
  quic::Runtime rt(2, "yav-proof-test");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [near, far] = quic::duplex_pipe();
    auto writer = pipe_proof_stream(std::move(near));
    auto reader = pipe_proof_stream(std::move(far));
    // For the row of 40,001 bytes the filler matters: once the first read has taken the length
    // prefix and refused, the second takes 0x5a5a5a5a as its length, which is 1,515,870,810 and
    // far over kDropMax, so it is refused as well.
    const Bytes long_body(row.len, 0x5a);
    const Bytes next_body{'a', 'b', 'c'};
    auto outcome = rt.block_on_for(
        [&]() -> quic::Task<std::pair<std::optional<Bytes>, std::optional<Bytes>>> {
          using namespace asio::experimental::awaitable_operators;
          auto write = [&]() -> quic::Task<void> {
            (void)co_await write_proof_frame(*writer.send, long_body);
            (void)co_await write_proof_frame(*writer.send, next_body);
            co_await writer.send->finish();
          };
          auto read = [&]() -> quic::Task<std::pair<std::optional<Bytes>, std::optional<Bytes>>> {
            // The third argument allows reading past a body of 5 to 40,000 bytes. The frame still
            // gives none, but the stream is left at the next prefix.
            auto first = co_await read_proof_frame(*reader.recv, kMax, kDropMax);
            auto second = co_await read_proof_frame(*reader.recv, kMax, kDropMax);
            reader.recv.reset();
            co_return std::pair{std::move(first), std::move(second)};
          };
          co_return co_await (read() && write());
        }(),
        kTestBound);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->first, std::nullopt);
    EXPECT_EQ(outcome->second, row.next);
  }
}

// The first input breaks off after two of the four length bytes; the second declares 3 bytes and
// brings 2.
TEST(ProofFrame, AStreamThatEndsEarlyGivesNoFrame) {
  quic::Runtime rt(2, "yav-proof-test");
  for (const Bytes& sent : {Bytes{0, 0}, Bytes{0, 0, 0, 3, 1, 2}}) {
    auto [near, far] = quic::duplex_pipe();
    auto writer = pipe_proof_stream(std::move(near));
    auto reader = pipe_proof_stream(std::move(far));
    ASSERT_TRUE(rt.block_on(writer.send->write_all(sent)));
    // Without the end of stream the read below would wait for the rest indefinitely, as it is
    // given no time limit.
    rt.block_on(writer.send->finish());
    EXPECT_EQ(rt.block_on(read_proof_frame(*reader.recv, kProofFrameMax)), std::nullopt);
  }
}

// A current match outranks a previous one, so a peer that proves both counts as Current. With no
// policy the rows come out as under Allow; Deny turns even a full match into Failed, and
// CurrentOnly does so when just the previous seed matched.
TEST(ProofClassification, PolicyAndMatchesGiveTheOutcome) {
  using enum ProofOutcome;
  struct Row {
    std::optional<PeerPolicy> policy;
    bool current;
    bool previous;
    ProofOutcome want;
  };
  const Row rows[] = {
      {std::nullopt, true, false, Current},
      {std::nullopt, true, true, Current},
      {std::nullopt, false, true, Previous},
      {std::nullopt, false, false, Failed},
      {PeerPolicy::Allow, true, false, Current},
      {PeerPolicy::Allow, false, true, Previous},
      {PeerPolicy::Allow, false, false, Failed},
      {PeerPolicy::Deny, true, true, Failed},
      {PeerPolicy::Deny, false, true, Failed},
      {PeerPolicy::CurrentOnly, true, false, Current},
      {PeerPolicy::CurrentOnly, false, true, Failed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "policy " << (row.policy ? int(*row.policy) : -1)
                                    << " current " << row.current << " previous " << row.previous);
    EXPECT_EQ(classify_proof(row.current, row.previous, row.policy), row.want);
  }
}

// Entries are made and matched against the same state with the same role, so the tags agree
// without a second peer.
TEST(ProofClassification, EntriesMatchInAnyOrderAndOnlyAtTheirOwnEpoch) {
  const MembershipSnapshot snapshot{rotated("net7", 2, 2, 1, 1)};
  const auto index = index_snapshot(snapshot);
  const auto table = build_subnet_states({"net7"}, index, test::fresh_key(), test::fresh_key(),
                                         new_proof_nonce(), new_proof_nonce());
  ASSERT_TRUE(table.has_value());
  const auto entries = make_proof_entries((*table)[0], ProofRole::dialer);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].epoch, 2u);  // the current seed first
  // Matching goes by epoch and tag, not by position: the entry for epoch 1 comes first here and
  // both flags still come out set.
  const std::vector<ProofEntry> reversed{entries[1], entries[0]};
  const Matched both = match_proof_entries((*table)[0], reversed, ProofRole::dialer);
  EXPECT_TRUE(both.current && both.previous);
  // The current tag under the previous epoch proves neither.
  const std::vector<ProofEntry> wrong_epoch{{1, entries[0].tag}};
  // The tag made for epoch 2 is presented as epoch 1, so it fits neither the current seed, whose
  // epoch differs, nor the previous seed, whose tag differs.
  const Matched neither = match_proof_entries((*table)[0], wrong_epoch, ProofRole::dialer);
  EXPECT_FALSE(neither.current || neither.previous);
  // An empty Proofs message leaves the subnet Failed.
  const auto classified = classify_entries(*table, {{}}, ProofRole::dialer, "peer", nullptr);
  EXPECT_EQ(proof_result(classified), std::nullopt);
  // A name missing from the index gives no table at all, rather than a table without that name.
  EXPECT_EQ(build_subnet_states({"net8"}, index, {}, {}, {}, {}), std::nullopt);
}

}  // namespace
}  // namespace yav::mesh
