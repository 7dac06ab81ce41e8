#include "mesh/roster_exchange.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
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

constexpr auto kTestBound = 30s;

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
    longer.push_back(0);
    EXPECT_EQ(decode_roster_exchange(longer), std::nullopt);
    EXPECT_EQ(decode_roster_exchange(std::span(bytes).first(bytes.size() - 1)), std::nullopt);
  }
  EXPECT_EQ(encode_roster_exchange({}), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
  // null travels as its four bytes of text, an absent address as an empty field.
  const Bytes with_null = encode_roster_exchange({{entry(base::Json())}, {}});
  const Bytes without = encode_roster_exchange({{entry(std::nullopt)}, {}});
  EXPECT_EQ(with_null.size(), without.size() + 4);
}

TEST(RosterMessage, RefusesBadFields) {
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
  write_lp_string(bad_name, "\xc3");
  write_lp_string(bad_name, "");
  write_u64_be(bad_name, 1);
  EXPECT_EQ(decode_named_blob_list(bad_name), std::nullopt);
}

TEST(SeedRecords, OnlyNamesTheIndexHoldsInBehindOrder) {
  const MembershipSnapshot snapshot{{"a", Bytes(20, 1), 4, std::nullopt},
                                    {"b", Bytes(20, 2), 7, PreviousSeed{Bytes(20, 3), 6}}};
  EXPECT_EQ(build_seed_records({"b", "gone", "a"}, index_snapshot(snapshot)),
            (std::vector<SeedRecord>{{"b", Bytes(20, 2), 7}, {"a", Bytes(20, 1), 4}}));
}

// Hooks that note every call, per side, in the order made.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<store::RosterStore> rosters;
  std::vector<SeedRecord> records;
  std::vector<std::set<std::string>> provided_for;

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
    h->peer_policy = [](std::string_view, std::string_view) { return PeerPolicy::Allow; };
    h->record_sink = [this](std::string_view name, std::span<const std::uint8_t> seed,
                            std::uint64_t epoch) {
      std::lock_guard lock(mutex);
      calls.push_back("record");
      records.push_back(SeedRecord{std::string(name), {seed.begin(), seed.end()}, epoch});
    };
    return h;
  }
};

struct Proved {
  ProofResult dialer;
  ProofResult acceptor;
  std::vector<Bytes> dialer_frames;
  std::vector<Bytes> acceptor_frames;
};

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
        co_return co_await (run_seed_proof(dialer_link, ProofRole::dialer, d) &&
                            run_seed_proof(acceptor_link, ProofRole::acceptor, a));
      }(),
      kTestBound);
  if (!outcome) {
    ADD_FAILURE() << "the proof did not end";
    return {};
  }
  return Proved{std::get<0>(*outcome), std::get<1>(*outcome), test::frames_of(*dialer_link.written),
                test::frames_of(*acceptor_link.written)};
}

SubnetMembership member(std::string name, std::uint8_t seed, std::uint64_t epoch) {
  return SubnetMembership{std::move(name), Bytes(20, seed), epoch, std::nullopt};
}

TEST(MeshExchange, EachSideSinksAndProvidesInItsOrderAndTheAcceptorOffersAfterSinking) {
  quic::Runtime rt(2, "yav-mesh-test");
  Recorder dialer, acceptor;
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
  for (bool newer_dials : {true, false}) {
    SCOPED_TRACE(newer_dials ? "the newer node dials" : "the newer node accepts");
    Recorder newer, older;
    const SubnetMembership ahead{"net7", Bytes(20, 2), 2, PreviousSeed{Bytes(20, 1), 1}};
    const SubnetMembership behind = member("net7", 1, 1);
    const Proved run = newer_dials ? prove(rt, {ahead}, newer.hooks({}), {behind}, older.hooks({}))
                                   : prove(rt, {behind}, older.hooks({}), {ahead}, newer.hooks({}));
    const ProofResult at_newer = newer_dials ? run.dialer : run.acceptor;
    const ProofResult at_older = newer_dials ? run.acceptor : run.dialer;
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
  // More than one frame can carry: the dialer refuses it unread.
  store::RosterEntry huge = entry(std::nullopt);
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
  EXPECT_EQ(run.acceptor, (std::set<std::string>{"net7"}));
  EXPECT_EQ(run.dialer_frames.size(), 2u);
  // The acceptor's roster read met the end of the stream: no sink; its provider still ran.
  EXPECT_EQ(acceptor.calls, (std::vector<std::string>{"provider"}));
}

TEST(MeshExchange, APeerThatProvesNothingIsOfferedNoRoster) {
  quic::Runtime rt(2, "yav-mesh-test");
  Recorder dialer, acceptor;
  const Proved run = prove(rt, {member("net7", 1, 1)}, dialer.hooks({}), {member("net7", 2, 1)},
                           acceptor.hooks({}));
  EXPECT_EQ(run.dialer, std::nullopt);
  EXPECT_EQ(run.acceptor, std::nullopt);
  EXPECT_TRUE(dialer.calls.empty());
  EXPECT_TRUE(acceptor.calls.empty());
}

}  // namespace
}  // namespace yav::mesh
