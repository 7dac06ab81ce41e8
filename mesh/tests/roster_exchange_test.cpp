/*
 * Tests what two mesh peers send each other once their seed proofs are done: first a roster, then
 * the seed records for subnets where the other side is behind. The early tests check the two wire
 * encodings alone, byte by byte. The later ones run a dialer and an acceptor against each other
 * over an in-memory pipe, either through the whole proof with `prove` or through the exchange
 * alone with `exchange_directly`. A `Recorder` per side supplies the hooks and notes what they
 * were given, and `FakeLines` supplies the clock and sink for the rate-limited lines about
 * oversize messages.
 */
#include "mesh/roster_exchange.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mesh/seedproofx.hpp"
#include "mesh/tests/proof_pipe.hpp"
#include "mesh/wire.hpp"
#include "quic/runtime.hpp"

namespace yav::mesh {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::PipeLink;

// Limit for one run on the runtime. Two sides waiting on each other would otherwise block the test
// process for good; past this bound the helpers report a failure instead.
constexpr auto kTestBound = 30s;

// One fixed member in which only the address varies. The optional keeps two cases apart: `nullopt`
// is no address, while a `Json()` inside it is an address whose value is null.
store::RosterEntry entry(std::optional<base::Json> address) {
  return store::RosterEntry{"ab12", "net7", "laptop", "m-1", std::move(address), "1700000000", 3};
}

TEST(RosterMessage, RoundTripsAndRefusesWhatIsNotExactlyOne) {
  struct Row {
    const char* name;
    store::RosterStore roster;
  };
  const Row rows[] = {
      {"empty", {}},
      {"a member without address", {{entry(std::nullopt)}, {}}},
      {"an address holding null", {{entry(base::Json())}, {}}},
      {"an address object",
       {{entry(base::Json::parse(R"({"node_id":"ab","direct_addresses":["127.0.0.1:1"]})"))},
        {{"cd34", "net7", "1700000001"}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes bytes = encode_roster_exchange(row.roster);
    EXPECT_EQ(decode_roster_exchange(bytes), row.roster);
    Bytes longer = bytes;
    // Decoding must use up the input exactly: one byte too many is refused here and one too few
    // below. For the empty roster that means 9 and 7 bytes around the valid 8.
    longer.push_back(0);
    EXPECT_EQ(decode_roster_exchange(longer), std::nullopt);
    EXPECT_EQ(decode_roster_exchange(std::span(bytes).first(bytes.size() - 1)), std::nullopt);
  }
  // Two u32 counts of zero, members first and then the second list, with nothing between them.
  EXPECT_EQ(encode_roster_exchange({}), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
  // null travels as its four bytes of text, an absent address as an empty field.
  const Bytes with_null = encode_roster_exchange({{entry(base::Json())}, {}});
  const Bytes without = encode_roster_exchange({{entry(std::nullopt)}, {}});
  EXPECT_EQ(with_null.size(), without.size() + 4);
}

TEST(RosterMessage, RefusesBadFields) {
  // Writes a one-member roster by hand, so that bad text can be put into a single field without
  // going through the encoder. The order has to follow the wire layout: member count, six
  // length-prefixed strings, the u64 epoch, then the count of the second list.
  auto spell = [](std::string_view address, std::string_view label) {
    Bytes out;
    write_u32_be(out, 1);
    for (std::string_view text : {std::string_view("ab12"), std::string_view("net7"), label,
                                  std::string_view("m-1"), address, std::string_view("0")}) {
      write_lp_string(out, text);
    }
    write_u64_be(out, 1);
    write_u32_be(out, 0);
    return out;
  };
  // The control case: the hand-written layout decodes when its fields are good, so a refusal of
  // the first three rows below comes from the one field that was changed.
  ASSERT_TRUE(decode_roster_exchange(spell("{}", "laptop")).has_value());
  struct Row {
    const char* name;
    Bytes bytes;
  };
  const Row rows[] = {
      {"an address that is not JSON", spell("{nope", "laptop")},
      {"an address of two JSON values", spell("1 2", "laptop")},
      {"a label that is not UTF-8", spell("", "lap\xfftop")},
      {"a count beyond the members held",
       [] {
         Bytes b;
         // Announces 4,294,967,295 members with only the four bytes of the second count behind it.
         // The decoder has to answer from the bytes present, not from the number announced.
         write_u32_be(b, 0xffffffff);
         write_u32_be(b, 0);
         return b;
       }()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode_roster_exchange(row.bytes), std::nullopt);
  }
}

TEST(RecordMessage, RoundTripsAndRefusesWhatIsNotExactlyOne) {
  // The second record covers the edges: a name whose letters take more than one byte, a seed of
  // length zero and epoch 0 must all survive the round trip.
  const std::vector<SeedRecord> records{{"net7", Bytes(20, 9), 2}, {"ünï", {}, 0}};
  const Bytes bytes = encode_named_blob_list(records);
  EXPECT_EQ(decode_named_blob_list(bytes), records);
  Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_EQ(decode_named_blob_list(longer), std::nullopt);
  EXPECT_EQ(decode_named_blob_list(std::span(bytes).first(bytes.size() - 1)), std::nullopt);
  EXPECT_EQ(encode_named_blob_list({}), (Bytes{0, 0, 0, 0}));
  Bytes bad_name;
  write_u32_be(bad_name, 1);
  // 0xc3 opens a two-byte UTF-8 sequence that never gets its second byte. The rest of the record
  // is well formed, and an empty seed is accepted above, so the name alone causes the refusal.
  write_lp_string(bad_name, "\xc3");
  write_lp_string(bad_name, "");
  write_u64_be(bad_name, 1);
  EXPECT_EQ(decode_named_blob_list(bad_name), std::nullopt);
}

TEST(SeedRecords, OnlyNamesTheIndexHoldsInBehindOrder) {
  const MembershipSnapshot snapshot{{"a", Bytes(20, 1), 4, std::nullopt},
                                    {"b", Bytes(20, 2), 7, PreviousSeed{Bytes(20, 3), 6}}};
  // The result follows the order of the behind list, so "b" comes before "a" although the snapshot
  // holds them the other way round, and the unknown "gone" is skipped without an error. For "b"
  // the current seed of epoch 7 is taken, not the previous one of epoch 6.
  EXPECT_EQ(build_seed_records({"b", "gone", "a"}, index_snapshot(snapshot)),
            (std::vector<SeedRecord>{{"b", Bytes(20, 2), 7}, {"a", Bytes(20, 1), 4}}));
}

// Hooks that note every call, per side, in the order made.
struct Recorder {
  // Guards the fields while hooks run on the runtime's threads. The tests read the fields without
  // it, which is fine only after the run has returned.
  std::mutex mutex;
  // One list shared by the provider and both sinks, because the tests compare the order between
  // them and not just how often each ran.
  std::vector<std::string> calls;
  std::vector<store::RosterStore> rosters;
  std::vector<SeedRecord> records;
  // The set of proven subnets passed to the provider, one entry per call. An empty set in here
  // differs from an empty vector, which means the provider was not asked.
  std::vector<std::set<std::string>> provided_for;

  // The hooks capture `this`, so the Recorder must outlive any use of them. The offer is copied
  // into the provider and returned whatever subnets were proven.
  SharedMeshHooks hooks(store::RosterStore offer) {
    auto h = std::make_shared<MeshHooks>();
    h->roster_provider = [this, offer](const std::set<std::string>& proven, const base::Json&) {
      std::lock_guard lock(mutex);
      calls.push_back("provider");
      provided_for.push_back(proven);
      return offer;
    };
    h->roster_sink = [this](store::RosterStore roster) {
      std::lock_guard lock(mutex);
      calls.push_back("sink");
      rosters.push_back(std::move(roster));
    };
    // Lets any peer through and adds nothing to `calls`, so the exact comparisons of that list see
    // only "provider", "sink" and "record".
    h->peer_policy = [](std::string_view, std::string_view) { return PeerPolicy::Allow; };
    h->record_sink = [this](std::string_view name, std::span<const std::uint8_t> seed,
                            std::uint64_t epoch) {
      std::lock_guard lock(mutex);
      calls.push_back("record");
      // The seed comes in as a span, which does not own its bytes, so they are copied to stay
      // readable after the hook returns.
      records.push_back(SeedRecord{std::string(name), {seed.begin(), seed.end()}, epoch});
    };
    return h;
  }
};

struct Proved {
  // The tests tell two empty-looking results apart: `nullopt` when the sides share no proof, and
  // an empty set when the peer was recognised as behind but proved no current subnet.
  ProofResult dialer;
  ProofResult acceptor;
  std::vector<Bytes> dialer_frames;
  std::vector<Bytes> acceptor_frames;
};

// Runs both ends of a full proof over one duplex pipe and returns each end's result with the
// frames it wrote. Each link is built with the opposite side's key, while each `ProofInput`
// carries the side's own key.
Proved prove(quic::Runtime& rt, MembershipSnapshot dialer, SharedMeshHooks dialer_hooks,
             MembershipSnapshot acceptor, SharedMeshHooks acceptor_hooks) {
  const auto dialer_key = test::fresh_key();
  const auto acceptor_key = test::fresh_key();
  auto [near, far] = quic::duplex_pipe();
  PipeLink dialer_link(std::move(near), acceptor_key);
  PipeLink acceptor_link(std::move(far), dialer_key);
  const ProofInput d{dialer_key, std::move(dialer), std::move(dialer_hooks), base::Json("d")};
  const ProofInput a{acceptor_key, std::move(acceptor), std::move(acceptor_hooks), base::Json("a")};
  auto outcome = rt.block_on_for(
      [&]() -> quic::Task<std::tuple<ProofResult, ProofResult>> {
        using namespace asio::experimental::awaitable_operators;
        // The two ends must run at the same time, since each waits for frames the other writes;
        // awaiting one before starting the other would hang. `&&` completes when both have
        // finished.
        co_return co_await (run_seed_proof(dialer_link, ProofRole::dialer, d) &&
                            run_seed_proof(acceptor_link, ProofRole::acceptor, a));
      }(),
      kTestBound);
  if (!outcome) {
    // The fatal gtest macros need a function returning void, so this records the failure and
    // returns an empty result. The caller's own checks then fail on it as well.
    ADD_FAILURE() << "the proof did not end";
    return {};
  }
  return Proved{std::get<0>(*outcome), std::get<1>(*outcome), test::frames_of(*dialer_link.written),
                test::frames_of(*acceptor_link.written)};
}

// A membership with a seed of 20 equal bytes and no previous seed. Two calls with the same
// arguments give sides that can prove the subnet to each other.
SubnetMembership member(std::string name, std::uint8_t seed, std::uint64_t epoch) {
  return SubnetMembership{std::move(name), Bytes(20, seed), epoch, std::nullopt};
}

TEST(MeshExchange, EachSideSinksAndProvidesInItsOrderAndTheAcceptorOffersAfterSinking) {
  quic::Runtime rt(2, "yav-mesh-test");
  Recorder dialer, acceptor;
  // The offers differ in kind, one holding only a member and the other only an entry of the second
  // list, so a side that was handed its own roster back would show up in the sink checks.
  const store::RosterStore dialer_offer{{entry(std::nullopt)}, {}};
  const store::RosterStore acceptor_offer{{}, {{"cd34", "net7", "9"}}};
  const Proved run = prove(rt, {member("net7", 1, 1)}, dialer.hooks(dialer_offer),
                           {member("net7", 1, 1)}, acceptor.hooks(acceptor_offer));
  ASSERT_EQ(run.dialer, (std::set<std::string>{"net7"}));
  ASSERT_EQ(run.acceptor, (std::set<std::string>{"net7"}));
  // The dialer offers before it has seen the acceptor's roster; the acceptor sinks first.
  EXPECT_EQ(dialer.calls, (std::vector<std::string>{"provider", "sink"}));
  EXPECT_EQ(acceptor.calls, (std::vector<std::string>{"sink", "provider"}));
  EXPECT_EQ(acceptor.rosters, (std::vector<store::RosterStore>{dialer_offer}));
  EXPECT_EQ(dialer.rosters, (std::vector<store::RosterStore>{acceptor_offer}));
  EXPECT_EQ(dialer.provided_for, (std::vector<std::set<std::string>>{{"net7"}}));
  // Names, Proofs, roster, records (a count of zero: nobody is behind).
  ASSERT_EQ(run.dialer_frames.size(), 4u);
  ASSERT_EQ(run.acceptor_frames.size(), 4u);
  EXPECT_EQ(run.dialer_frames[3], (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(run.acceptor_frames[3], (Bytes{0, 0, 0, 0}));
}

TEST(MeshExchange, ANodeAheadHandsTheCurrentSeedToTheNodeBehind) {
  quic::Runtime rt(2, "yav-mesh-test");
  // Both directions are run because the two roles sink and provide in a different order, while the
  // seed has to reach the older node either way.
  for (bool newer_dials : {true, false}) {
    SCOPED_TRACE(newer_dials ? "the newer node dials" : "the newer node accepts");
    Recorder newer, older;
    // The previous seed, bytes of 1 at epoch 1, is exactly what the older node holds as its
    // current one. That match is how the newer node can tell it is behind rather than a stranger.
    const SubnetMembership ahead{"net7", Bytes(20, 2), 2, PreviousSeed{Bytes(20, 1), 1}};
    const SubnetMembership behind = member("net7", 1, 1);
    const Proved run = newer_dials ? prove(rt, {ahead}, newer.hooks({}), {behind}, older.hooks({}))
                                   : prove(rt, {behind}, older.hooks({}), {ahead}, newer.hooks({}));
    // `prove` takes and returns the dialer first, so the results are mapped back from role to age
    // before they are compared.
    const ProofResult at_newer = newer_dials ? run.dialer : run.acceptor;
    const ProofResult at_older = newer_dials ? run.acceptor : run.dialer;
    // Empty but not `nullopt`: the older node did not prove the current epoch 2, yet it was
    // recognised, so the exchange goes on and the epoch 2 seed is sent.
    EXPECT_EQ(at_newer, std::set<std::string>{});
    EXPECT_EQ(at_older, (std::set<std::string>{"net7"}));
    EXPECT_EQ(older.records, (std::vector<SeedRecord>{{"net7", Bytes(20, 2), 2}}));
    EXPECT_TRUE(newer.records.empty());
    // The newer node offered a roster for no proven subnet.
    EXPECT_EQ(newer.provided_for, (std::vector<std::set<std::string>>{{}}));
  }
}

TEST(MeshExchange, TheRecordStepRunsAfterAFailedRosterStep) {
  quic::Runtime rt(2, "yav-mesh-test");
  Recorder dialer, acceptor;
  // More than one frame can carry: the dialer refuses it and reads past it.
  store::RosterEntry huge = entry(std::nullopt);
  // The label alone is as long as a whole frame may be, so with the counts and the other fields
  // the encoded roster is certainly over the limit.
  huge.label.assign(kProofFrameMax, 'x');
  const SubnetMembership ahead{"net7", Bytes(20, 2), 2, PreviousSeed{Bytes(20, 1), 1}};
  const Proved run =
      prove(rt, {ahead}, dialer.hooks({}), {member("net7", 1, 1)}, acceptor.hooks({{huge}, {}}));
  EXPECT_EQ(run.dialer, std::set<std::string>{});
  EXPECT_EQ(run.acceptor, (std::set<std::string>{"net7"}));
  EXPECT_TRUE(dialer.rosters.empty());
  // The dialer still sent its records, and the acceptor took them.
  EXPECT_EQ(acceptor.records, (std::vector<SeedRecord>{{"net7", Bytes(20, 2), 2}}));
}

TEST(MeshExchange, ASideWithoutHooksEndsAtTheProofsAndItsPeerAtTheEndOfStream) {
  quic::Runtime rt(2, "yav-mesh-test");
  Recorder acceptor;
  const Proved run =
      prove(rt, {member("net7", 1, 1)}, nullptr, {member("net7", 1, 1)}, acceptor.hooks({}));
  EXPECT_EQ(run.dialer, (std::set<std::string>{"net7"}));
  // The proof result stands even though the exchange after it was cut short by the dialer ending
  // its stream.
  EXPECT_EQ(run.acceptor, (std::set<std::string>{"net7"}));
  EXPECT_EQ(run.dialer_frames.size(), 2u);
  // The acceptor's roster read met the end of the stream: no sink; its provider still ran.
  EXPECT_EQ(acceptor.calls, (std::vector<std::string>{"provider"}));
}

TEST(MeshExchange, APeerThatProvesNothingIsOfferedNoRoster) {
  quic::Runtime rt(2, "yav-mesh-test");
  Recorder dialer, acceptor;
  // Same name and epoch but different seeds, and no previous seed on either side, so neither proof
  // verifies. The result is `nullopt` and no exchange starts, which is why both call lists stay
  // empty.
  const Proved run = prove(rt, {member("net7", 1, 1)}, dialer.hooks({}), {member("net7", 2, 1)},
                           acceptor.hooks({}));
  EXPECT_EQ(run.dialer, std::nullopt);
  EXPECT_EQ(run.acceptor, std::nullopt);
  EXPECT_TRUE(dialer.calls.empty());
  EXPECT_TRUE(acceptor.calls.empty());
}

// A clock the test moves by hand and a sink that keeps every line.
struct FakeLines {
  std::mutex mutex;
  // Read by the clock callback under the mutex. The tests advance it directly, between reports,
  // when nothing else is running.
  std::chrono::steady_clock::time_point now{};
  std::vector<std::string> got;
  // Declared last because its callbacks use the members above, which are thus built before it and
  // destroyed after it. Both callbacks capture `this`; the mutex already keeps the struct from
  // being copied or moved away from them.
  OversizeLines lines{kOversizeLineInterval,
                      [this] {
                        std::lock_guard hold(mutex);
                        return now;
                      },
                      [this](const std::string& line) {
                        std::lock_guard hold(mutex);
                        got.push_back(line);
                      }};
  // Hands over the lines and leaves the list empty, so each check sees only what was written since
  // the one before.
  std::vector<std::string> take() {
    std::lock_guard hold(mutex);
    return std::exchange(got, {});
  }
};

TEST(OversizeLines, OnePerSubnetAndKindAMinute) {
  FakeLines fake;
  const std::string net7 =
      "MESH_ROSTER_TOO_LARGE: roster of subnet 'net7' is 70000 bytes, over the frame limit of "
      "65536; the peer refuses it and gets no roster";
  fake.lines.roster_too_large({"net7"}, 70'000);
  fake.lines.roster_too_large({"net7"}, 70'000);
  EXPECT_EQ(fake.take(), std::vector<std::string>{net7});
  // 59 seconds after the first line, so net7 is still silent for this kind.
  fake.now += 59s;
  fake.lines.roster_too_large({"net7"}, 70'000);
  EXPECT_TRUE(fake.take().empty());
  // Another subnet, and another kind for the same subnet, have lines of their own.
  fake.lines.roster_too_large({"net8", "net7"}, 80'000);
  fake.lines.records_too_large({"net7"}, 65'537);
  // net8 has had no line yet, so the report is written and names both subnets, although net7 alone
  // would still be silent. The names come out sorted, not in the order of the call.
  EXPECT_EQ(fake.take(),
            (std::vector<std::string>{
                "MESH_ROSTER_TOO_LARGE: roster of subnets 'net7', 'net8' is 80000 bytes, over the "
                "frame limit of 65536; the peer refuses it and gets no roster",
                "MESH_RECORDS_TOO_LARGE: seed records of subnet 'net7' are 65537 bytes, over the "
                "frame limit of 65536; the peer refuses them and gets no seed"}));
  // net7's roster line of the two-subnet report counts from then, not from the first one.
  fake.now += 1s;
  // Now 60 seconds after the first net7 line but only 1 second after the two-subnet one at 59.
  // Silence here shows that the later line restarted net7's interval.
  fake.lines.roster_too_large({"net7"}, 70'000);
  EXPECT_TRUE(fake.take().empty());
  // Reaches 119 seconds, exactly 60 after the line at 59. The interval has passed at that very
  // moment, not only beyond it.
  fake.now += 59s;
  fake.lines.roster_too_large({"net7"}, 70'000);
  EXPECT_EQ(fake.take(), std::vector<std::string>{net7});
  // A subnet name from a peer cannot break the line.
  fake.lines.roster_too_large({"a\nb"}, 70'000);
  EXPECT_EQ(fake.take(), std::vector<std::string>{
                             "MESH_ROSTER_TOO_LARGE: roster of subnet 'a\\nb' is 70000 bytes, "
                             "over the frame limit of 65536; the peer refuses it and gets no "
                             "roster"});
}

// `count` members of subnet net7 of 150 bytes each on the wire: 4 + 64 key, 4 + 4 subnet,
// 4 + 8 label, 4 + 32 machine id, 4 + 0 address, 4 + 10 last seen, 8 lease epoch.
store::RosterStore roster_of(int count) {
  store::RosterStore roster;
  for (int i = 0; i < count; ++i) {
    // "node-" and three digits make the 8 label bytes counted above, which holds up to index 999.
    // From 1000 on the label grows by a byte and the sum of 150 no longer fits.
    char label[16];
    std::snprintf(label, sizeof label, "node-%03d", i);
    std::string key(64, '0');
    const std::string digits = std::to_string(i);
    // Writes the index right-aligned over the zeros, so keys are distinct and stay 64 characters
    // long. For 42 the last two characters are replaced, from position 62.
    key.replace(64 - digits.size(), digits.size(), digits);
    roster.members.push_back(
        {key, "net7", label, std::string(32, 'm'), std::nullopt, "1700000000", 1});
  }
  return roster;
}

struct ExchangeSide {
  store::RosterStore roster;
  MembershipSnapshot snapshot;
  // Subnets in which the peer counts as behind. It is set directly here, since no proof runs to
  // find it out.
  std::vector<std::string> behind;
};

// Both exchanges straight over a pipe, each side with its own lines; a side drops its stream
// when done, which ends a peer's write that nobody reads any more.
void exchange_directly(quic::Runtime& rt, Recorder& dialer, const ExchangeSide& d,
                       OversizeLines& d_lines, Recorder& acceptor, const ExchangeSide& a,
                       OversizeLines& a_lines) {
  auto [near, far] = quic::duplex_pipe();
  auto run = [](ProofStream stream, SharedMeshHooks hooks, ExchangeSide side, OversizeLines& lines,
                bool dials) -> quic::Task<void> {
    // Stands in for the result of a proof, so the exchange can be tested with message sizes and
    // memberships chosen freely.
    const std::set<std::string> proven{"net7"};
    const SnapshotIndex index = index_snapshot(side.snapshot);
    if (dials) {
      // Roster and records share one stream, so both ends must go through the two steps in the
      // same order.
      co_await exchange_roster_as_dialer(stream, hooks, base::Json(), proven, lines);
      co_await exchange_records_as_dialer(stream, hooks, side.behind, index, lines);
    } else {
      co_await exchange_roster_as_acceptor(stream, hooks, base::Json(), proven, lines);
      co_await exchange_records_as_acceptor(stream, hooks, side.behind, index, lines);
    }
    stream.send.reset();
    stream.recv.reset();
  };
  // The lambda is itself a coroutine that captures by reference. Its closure lives until this full
  // expression ends, and `block_on_for` returns within it.
  auto done = rt.block_on_for(
      [&]() -> quic::Task<void> {
        using namespace asio::experimental::awaitable_operators;
        co_await (
            run(pipe_proof_stream(std::move(near)), dialer.hooks(d.roster), d, d_lines, true) &&
            run(pipe_proof_stream(std::move(far)), acceptor.hooks(a.roster), a, a_lines, false));
      }(),
      kTestBound);
  if (!done) ADD_FAILURE() << "the exchange did not end";
}

TEST(MeshExchange, AMessageOverTheFrameLimitGivesItsSenderOneLine) {
  quic::Runtime rt(2, "yav-mesh-test");
  // 8 + 437 * 150 = 65,558 bytes; 436 members (65,408) still fit. A record message is 24 bytes
  // and its seed: 65,512 bytes of seed fill a frame exactly.
  const std::string roster_line =
      "MESH_ROSTER_TOO_LARGE: roster of subnet 'net7' is 65558 bytes, over the frame limit of "
      "65536; the peer refuses it and gets no roster";
  const std::string records_line =
      "MESH_RECORDS_TOO_LARGE: seed records of subnet 'net7' are 65537 bytes, over the frame "
      "limit of 65536; the peer refuses them and gets no seed";
  // One member makes a roster of 8 + 150 = 158 bytes, and with nobody behind the record message is
  // just a zero count, so this side causes no line.
  const ExchangeSide small{roster_of(1), {member("net7", 1, 1)}, {}};
  // Puts net7 in the behind list, so the side sends its seed. With 65,513 seed bytes the message
  // is 24 + 65,513 = 65,537 bytes, one over the limit; with 65,512 it is exactly at it.
  auto seeded = [](std::size_t seed_bytes) {
    return ExchangeSide{
        roster_of(1), {SubnetMembership{"net7", Bytes(seed_bytes, 7), 2, std::nullopt}}, {"net7"}};
  };
  struct Row {
    const char* name;
    ExchangeSide dialer, acceptor;
    // The line belongs to the side that sent the oversize message, so a row with the dialer over
    // expects it among the dialer's lines and none on the acceptor's side.
    std::vector<std::string> dialer_lines, acceptor_lines;
    // Members each side's sink took: a refused roster is read past, so the refusing side's
    // own roster still reaches the sender.
    std::size_t dialer_got_members, acceptor_got_members;
  };
  const Row rows[] = {
      {"the dialer's roster over",
       {roster_of(437), small.snapshot, {}},
       small,
       {roster_line},
       {},
       1,
       0},
      {"the acceptor's roster over",
       small,
       {roster_of(437), small.snapshot, {}},
       {},
       {roster_line},
       0,
       1},
      {"both rosters just fitting",
       {roster_of(436), small.snapshot, {}},
       {roster_of(436), small.snapshot, {}},
       {},
       {},
       436,
       436},
      {"the dialer's records over", seeded(65'513), small, {records_line}, {}, 1, 1},
      {"the acceptor's records over", small, seeded(65'513), {}, {records_line}, 1, 1},
      {"records filling a frame", seeded(65'512), seeded(65'512), {}, {}, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Recorder dialer, acceptor;
    // Fresh for each row: with shared lines, the interval started by one row would silence the
    // same report in a later one.
    FakeLines d_lines, a_lines;
    exchange_directly(rt, dialer, row.dialer, d_lines.lines, acceptor, row.acceptor, a_lines.lines);
    EXPECT_EQ(d_lines.take(), row.dialer_lines);
    EXPECT_EQ(a_lines.take(), row.acceptor_lines);
    // Zero stands for a sink that was not called. That reading is clear only because the rosters
    // sent here have at least one member.
    auto members = [](const Recorder& r) {
      return r.rosters.empty() ? std::size_t{0} : r.rosters.front().members.size();
    };
    EXPECT_EQ(members(dialer), row.dialer_got_members);
    EXPECT_EQ(members(acceptor), row.acceptor_got_members);
  }
}

// A roster the peer refuses as too large is read past by its length, so the records that follow
// it on the stream still arrive, both ways.
TEST(MeshExchange, TheRecordsAfterARefusedRosterStillArrive) {
  quic::Runtime rt(2, "yav-mesh-test");
  // Each side is behind the other in a subnet of its own and sends that subnet's seed.
  auto side = [](int members, const char* ahead_in) {
    // The seed is filled with the fourth character of the name, so "net1" gives twenty bytes of
    // '1', matching the expected records below. The name needs at least four characters.
    return ExchangeSide{roster_of(members),
                        {SubnetMembership{ahead_in, Bytes(20, ahead_in[3]), 2, std::nullopt}},
                        {ahead_in}};
  };
  const SeedRecord from_dialer{"net1", Bytes(20, '1'), 2};
  const SeedRecord from_acceptor{"net2", Bytes(20, '2'), 2};
  struct Row {
    const char* name;
    int dialer_members, acceptor_members;  // 437 is over the frame limit
    std::size_t dialer_got, acceptor_got;  // members each side's sink took
  };
  const Row rows[] = {
      {"the dialer's roster over", 437, 1, 1, 0},
      {"the acceptor's roster over", 1, 437, 0, 1},
      {"both over", 437, 437, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Recorder dialer, acceptor;
    FakeLines d_lines, a_lines;
    exchange_directly(rt, dialer, side(row.dialer_members, "net1"), d_lines.lines, acceptor,
                      side(row.acceptor_members, "net2"), a_lines.lines);
    auto members = [](const Recorder& r) {
      return r.rosters.empty() ? std::size_t{0} : r.rosters.front().members.size();
    };
    EXPECT_EQ(members(dialer), row.dialer_got);
    EXPECT_EQ(members(acceptor), row.acceptor_got);
    // Compared in full for each row, so the records must arrive whichever roster was refused,
    // exactly once and with the opposite side's seed.
    EXPECT_EQ(dialer.records, std::vector<SeedRecord>{from_acceptor});
    EXPECT_EQ(acceptor.records, std::vector<SeedRecord>{from_dialer});
  }
}

}  // namespace
}  // namespace yav::mesh
