/*
 * Runs both sides of the seed proof over a loopback QUIC connection. Each test builds a Peers,
 * joins a dialing coroutine and the accepting one with &&, and blocks on the pair, so the outcome
 * is a tuple of both sides' results. The accepting coroutine is shared by the tests; the dialing
 * one either proves and swaps rosters, or connects and stays silent until the acceptor's bound
 * cuts the wait off.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <string>

#include "mesh/proof_stream.hpp"
#include "mesh/seedproofx.hpp"
#include "quic/endpoint.hpp"
#include "quic/runtime.hpp"
#include "quic/tests/loopback_endpoint.hpp"

namespace yav::mesh {
namespace {

using namespace std::chrono_literals;

// Longer than the acceptor's 10 s proof bound. If it runs out, the outcome is empty and the ASSERT
// fails in place of a hang.
constexpr auto kTestBound = 30s;
constexpr const char* kNet = "yav-core/net/0";

quic::Endpoint bind_loopback(quic::Runtime& rt) { return quic::testing::bind_loopback(rt, kNet); }

// Both peers use this snapshot, so they share the name and the 20 seed bytes, and each side's
// proofs match the other's.
MembershipSnapshot net7() { return {{"net7", std::vector<std::uint8_t>(20, 7), 1, std::nullopt}}; }

struct Peers {
  // Declared before the endpoints, which are built on it and, as members go in reverse order, are
  // destroyed before it.
  quic::Runtime rt{2, "yav-mesh-quic"};
  quic::Endpoint dialer = bind_loopback(rt);
  quic::Endpoint acceptor = bind_loopback(rt);

  // The acceptor's side: the next connection's proof, under `bound`.
  quic::Task<ProofResult> accept_and_prove(std::chrono::milliseconds bound, SharedMeshHooks hooks) {
    auto incoming = co_await acceptor.accept();
    if (!incoming) co_return std::nullopt;
    // A local, so it is released when this coroutine ends; the silent-peer test relies on that to
    // see the close.
    auto conn = co_await incoming->accept();
    if (!conn) co_return std::nullopt;
    QuicProofLink link(*conn);
    // A named input: g++ 12 destroys a temporary argument of an awaited coroutine twice.
    ProofInput input{acceptor.id(), net7(), std::move(hooks), nullptr};
    co_return co_await run_seed_proof(link, ProofRole::acceptor, std::move(input), bound);
  }
};

TEST(QuicSeedProof, TwoEndpointsProveTheirSharedSubnetAndSwapRosters) {
  Peers peers;
  std::atomic<int> sunk{0};
  auto hooks = std::make_shared<MeshHooks>();
  hooks->roster_provider = [](const std::set<std::string>& proven, const base::Json&) {
    store::RosterStore roster;
    for (const auto& name : proven) roster.tombstones.push_back({"ab", name, "1"});
    return roster;
  };
  hooks->roster_sink = [&](store::RosterStore roster) {
    if (roster.tombstones.size() == 1 && roster.tombstones[0].subnet == "net7") ++sunk;
  };
  hooks->peer_policy = [](std::string_view, std::string_view) { return PeerPolicy::Allow; };
  hooks->record_sink = [](std::string_view, std::span<const std::uint8_t>, std::uint64_t) {};

  auto outcome = peers.rt.block_on_for(
      [&]() -> quic::Task<std::tuple<ProofResult, ProofResult>> {
        using namespace asio::experimental::awaitable_operators;
        // Named because the coroutine reads its captures through the lambda, which must outlive
        // the await below.
        auto dial = [&]() -> quic::Task<ProofResult> {
          auto conn = co_await peers.dialer.connect(peers.acceptor.addr(), kNet);
          if (!conn) co_return std::nullopt;
          QuicProofLink link(*conn);
          ProofInput input{peers.dialer.id(), net7(), hooks, nullptr};
          co_return co_await run_seed_proof(link, ProofRole::dialer, std::move(input));
        };
        co_return co_await (dial() && peers.accept_and_prove(kAcceptorProofBound, hooks));
      }(),
      kTestBound);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(std::get<0>(*outcome), (std::set<std::string>{"net7"}));
  EXPECT_EQ(std::get<1>(*outcome), (std::set<std::string>{"net7"}));
  // Both sides share the hooks, so 2 is one roster with a single net7 tombstone taken in on each
  // side.
  EXPECT_EQ(sunk.load(), 2);
}

TEST(QuicSeedProof, AnAcceptorLetsGoOfAPeerThatNeverOpensTheProofStream) {
  Peers peers;
  auto outcome = peers.rt.block_on_for(
      [&]() -> quic::Task<std::tuple<ProofResult, bool>> {
        using namespace asio::experimental::awaitable_operators;
        // Connects, then waits for the acceptor to close the connection on it.
        auto silent = [&]() -> quic::Task<bool> {
          // Opens no stream, so the acceptor is left waiting for one until its 200 ms run out.
          auto conn = co_await peers.dialer.connect(peers.acceptor.addr(), kNet);
          if (!conn) co_return false;
          (void)co_await conn->closed();
          co_return true;
        };
        auto prove_and_drop = [&]() -> quic::Task<ProofResult> {
          co_return co_await peers.accept_and_prove(200ms, nullptr);  // the connection goes here
        };
        co_return co_await (prove_and_drop() && silent());
      }(),
      kTestBound);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(std::get<0>(*outcome), std::nullopt);
  EXPECT_TRUE(std::get<1>(*outcome));
}

}  // namespace
}  // namespace yav::mesh
