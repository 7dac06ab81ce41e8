#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/endpoint.hpp"
#include "pairing/initiator.hpp"
#include "pairing/joiner.hpp"
#include "pairing/meet.hpp"
#include "pairing/peer_text.hpp"
#include "pairing/responder_host.hpp"
#include "pairing/tests/wait_support.hpp"
#include "pairing/totp.hpp"
#include "proto/identity.hpp"
#include "quic/runtime.hpp"
#include "quic/task_set.hpp"
#include "quic/tests/udp_forwarder.hpp"
#include "store/attachment.hpp"
#include "store/file_lock.hpp"
#include "store/perch.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

namespace yav::pairing {
namespace {

using namespace std::chrono_literals;

TEST(JoinErrors, EveryCeremonyErrorGetsItsReplyClass) {
  struct Row {
    PairingError error;
    std::string reply_class;
    std::optional<std::uint64_t> retry;
    std::string detail;
  };
  const Row rows[] = {
      {PairingError{PairingError::Io{"read len: finished early"}}, "other", std::nullopt,
       "read len: finished early"},
      {protocol_error("expected Seed, got Abort"), "other", std::nullopt,
       "expected Seed, got Abort"},
      {PairingError{PairingError::Refused{RateLimitError{RateLimitError::RetryIn{17}}}},
       "rate-limited", 17, "rate-limited — retry in 17s"},
      {PairingError{PairingError::Refused{RateLimitError{RateLimitError::Busy{}}}}, "rate-limited",
       std::nullopt, "responder busy with another ceremony"},
      {PairingError{PairingError::TotpWindow{}}, "clock-skew", std::nullopt,
       "TOTP step rejected — check this machine's clock"},
      {PairingError{PairingError::UnknownSubnet{"lab"}}, "unknown-subnet", std::nullopt,
       "responder holds no subnet 'lab'"},
      {PairingError{PairingError::Spake{SpakeError{SpakeError::ConfirmFailed{}}}}, "wrong-code",
       std::nullopt, "pairing confirmation failed (wrong code?)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error.display());
    const PairJoinError joined = join_error_from(row.error);
    EXPECT_EQ(joined.reply_class(), row.reply_class);
    EXPECT_EQ(joined.retry_after_secs(), row.retry);
    EXPECT_EQ(joined.display(), row.detail);
  }
}

TEST(MeetListener, SleepsToTheNextStepInWholeSecondsAndNeverZero) {
  struct Row {
    std::uint64_t now, wait;
  };
  const Row rows[] = {{3000, 30}, {3001, 29}, {3015, 15}, {3029, 1}, {0, 30}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.now);
    EXPECT_EQ(meet_step_wait(row.now), row.wait);
  }
}

// A responder host on a loopback endpoint, its stores in the test's state root, and a joiner
// endpoint that runs the initiator against it with private stores.
class ResponderHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture clears the identity folder: never the user's own.
    if (std::getenv("YAV_HOME") == nullptr) GTEST_SKIP() << "needs YAV_HOME; run through ctest";
    std::filesystem::remove_all(store::identity_dir());
    (void)store::add_subnet(subnets, "lab", seed, 4);
    EXPECT_TRUE(store::save_subnets(subnets));
  }

  quic::Endpoint bind() {
    auto bound = rt.block_on(net::bind_endpoint(
        proto::generate_identity(), {.kind = net::RelayChoice::Kind::Disabled}, true,
        std::vector<std::string>{std::string(kPairAlpn)}, {.mode = net::BindMode::Loopback}));
    EXPECT_TRUE(bound.has_value());
    return std::move(*bound);
  }

  // How the joiner of `pair` behaves once connected.
  enum class Joiner { Runs, Silent, SilentAfterHello };

  // One connection served by serve_pair_responder; the joiner runs the ceremony (or stays
  // silent, as `mode` says), then closes. What the host printed is kept in `printed`.
  std::expected<void, PairingError> pair(Joiner mode = Joiner::Runs,
                                         Intro intro = Intro{"laptop", "m-2"},
                                         std::optional<std::string> code = std::nullopt) {
    const JoinClaim claim{"lab", code.value_or(pairing_code(seed, totp_step(ceremony_clock()))),
                          ceremony_clock(), 0, std::move(intro)};
    ::testing::internal::CaptureStderr();
    auto outcome = rt.block_on([](ResponderHost& t, JoinClaim claim,
                                  Joiner mode) -> quic::Task<std::expected<void, PairingError>> {
      using namespace asio::experimental::awaitable_operators;
      auto [served, joined] = co_await (t.serve() && t.join(claim, mode));
      (void)served;
      co_return joined;
    }(*this, claim, mode));
    printed = ::testing::internal::GetCapturedStderr();
    return outcome;
  }

  quic::Task<bool> serve() {
    auto incoming = co_await net::accept_incoming(holder);
    if (!incoming) co_return false;
    auto conn = co_await incoming->accept();
    if (!conn) co_return false;
    co_await serve_pair_responder(std::move(*conn), net::endpoint_public_key(holder), gate, lines,
                                  timings);
    co_return true;
  }

  quic::Task<std::expected<void, PairingError>> join(JoinClaim claim, Joiner mode) {
    auto conn =
        co_await net::connect_with_alpn(joiner, net::endpoint_addr(holder), std::string(kPairAlpn));
    if (!conn) co_return std::unexpected(protocol_error(conn.error().display()));
    if (mode != Joiner::Runs) {
      // Both halves stay open until the host lets go: dropping one would end the stream.
      std::optional<quic::BiStream> stream;
      std::optional<PairSend> send;
      if (mode == Joiner::SilentAfterHello) {
        auto opened = co_await conn->open_bi();
        if (!opened) co_return std::unexpected(protocol_error("open_bi"));
        stream.emplace(std::move(*opened));
        send.emplace(std::move(stream->send));
        if (!co_await write_pairing_frame(
                *send, encode_hello(claim.subnet, totp_step(claim.now), std::nullopt))) {
          co_return std::unexpected(protocol_error("hello"));
        }
      }
      // The host gives up at its bound and lets go of the connection.
      (void)co_await conn->closed();
      co_return std::unexpected(protocol_error("idle"));
    }
    const proto::PublicKey own = net::endpoint_public_key(joiner);
    auto outcome = co_await run_pairing_initiator(*conn, own, claim, joined_subnets, joined_roster);
    conn->close(0, "done");
    co_return outcome;
  }

  quic::Task<std::expected<void, PairingError>> serve_two_with_a_silent_peer(
      JoinClaim claim, quic::Endpoint& stranger) {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b, joined] =
        co_await (serve() && serve() && join_beside_a_silent_peer(std::move(claim), stranger));
    (void)a, (void)b;
    co_return joined;
  }

  // A stranger connects and says nothing; once its handshake is done the real joiner comes,
  // while the stranger is still connected. Ends when both are over.
  quic::Task<std::expected<void, PairingError>> join_beside_a_silent_peer(
      JoinClaim claim, quic::Endpoint& stranger) {
    using namespace asio::experimental::awaitable_operators;
    auto silent = co_await net::connect_with_alpn(stranger, net::endpoint_addr(holder),
                                                  std::string(kPairAlpn));
    if (!silent) co_return std::unexpected(protocol_error(silent.error().display()));
    auto [joined, dropped] = co_await (join(std::move(claim), Joiner::Runs) && silent->closed());
    (void)dropped;
    co_return joined;
  }

  // serve(), once another writer of this state root has added member "x" and subnet "other".
  quic::Task<bool> serve_after_another_save() {
    auto incoming = co_await net::accept_incoming(holder);
    if (!incoming) co_return false;
    auto conn = co_await incoming->accept();
    if (!conn) co_return false;
    EXPECT_TRUE(store::update_roster([](store::RosterStore& roster) {
      (void)store::upsert_member(roster, {"x", "lab", "", "", std::nullopt, "1", 0});
    }));
    EXPECT_TRUE(store::update_subnets([](store::SubnetStore& subnets) {
      (void)store::add_subnet(subnets, "other", store::Seed{}, 1);
    }));
    co_await serve_pair_responder(std::move(*conn), net::endpoint_public_key(holder), gate, lines,
                                  timings);
    co_return true;
  }

  quic::Task<PairJoinOutcome> join_and_serve_on_one_root(std::string code) {
    using namespace asio::experimental::awaitable_operators;
    auto [served, joined] =
        co_await (serve_after_another_save() &&
                  run_join_ceremony(joiner, "lab", std::move(code), net::endpoint_addr(holder)));
    (void)served;
    co_return joined;
  }

  quic::Task<bool> serve_a_hello(std::string subnet) {
    using namespace asio::experimental::awaitable_operators;
    auto [served, said] = co_await (serve() && say_hello(std::move(subnet)));
    (void)served;
    co_return said;
  }

  // A Hello for `subnet`, then the connection is left to the host.
  quic::Task<bool> say_hello(std::string subnet) {
    auto conn =
        co_await net::connect_with_alpn(joiner, net::endpoint_addr(holder), std::string(kPairAlpn));
    if (!conn) co_return false;
    auto stream = co_await conn->open_bi();
    if (!stream) co_return false;
    PairSend send(std::move(stream->send));
    PairRecv recv(std::move(stream->recv));
    if (!co_await write_pairing_frame(send, encode_hello(subnet, 1, std::nullopt))) co_return false;
    (void)co_await read_pairing_frame(recv);  // the Abort
    conn->close(0, "done");
    co_return true;
  }

  // Every incoming connection served side by side, as the net host's accept loop does, until
  // the holder's endpoint is closed.
  quic::Task<bool> serve_all() {
    quic::TaskSet<bool> conns(co_await asio::this_coro::executor);
    for (;;) {
      auto incoming = co_await net::accept_incoming(holder);
      if (!incoming) break;
      conns.spawn(
          serve_one(std::move(*incoming), net::endpoint_public_key(holder), gate, lines, timings));
    }
    // Every responder to its end, its joiner recorded, before the test's folder is cleared.
    while (co_await conns.next()) {
    }
    co_return true;
  }

  static quic::Task<bool> serve_one(quic::Incoming incoming, proto::PublicKey key,
                                    std::shared_ptr<PairingGate> gate,
                                    std::shared_ptr<LineCap> lines, ResponderTimings timings) {
    auto conn = co_await incoming.accept();
    if (!conn) co_return false;
    co_await serve_pair_responder(std::move(*conn), key, std::move(gate), std::move(lines),
                                  timings);
    co_return true;
  }

  // A stranger who knows the subnet's name: a Hello, then silence, and as soon as the host
  // answers it (it holds the gate then) the next connection's Hello, so that one always waits
  // for the gate while the last stalls. Until cancelled.
  quic::Task<bool> stall_again_and_again(quic::Endpoint& stranger) {
    // Both halves stay open while the host waits on them: dropping one would end the stream.
    struct Stall {
      quic::Connection conn;
      PairSend send;
      PairRecv recv;
    };
    std::deque<Stall> kept;
    for (;;) {
      auto conn = co_await net::connect_with_alpn(stranger, net::endpoint_addr(holder),
                                                  std::string(kPairAlpn));
      if (!conn) co_return false;
      auto opened = co_await conn->open_bi();
      if (!opened) co_return false;
      Stall stall{std::move(*conn), PairSend(std::move(opened->send)),
                  PairRecv(std::move(opened->recv))};
      if (!co_await write_pairing_frame(
              stall.send, encode_hello("lab", totp_step(ceremony_clock()), std::nullopt))) {
        co_return false;
      }
      (void)co_await read_pairing_frame(stall.recv);  // the Announce, or a busy close
      kept.push_back(std::move(stall));
      if (kept.size() > 3) kept.pop_front();
    }
  }

  // `tries` joins one after another, with the right code each time, while a stranger stalls.
  quic::Task<std::size_t> joins_beside_a_staller(quic::Endpoint& stranger, std::size_t tries) {
    const auto ex = co_await asio::this_coro::executor;
    quic::TaskSet<bool> serving(ex);
    quic::TaskSet<bool> stalling(ex);
    serving.spawn(serve_all());
    stalling.spawn(stall_again_and_again(stranger));
    std::size_t joined = 0;
    for (std::size_t i = 0; i < tries; ++i) {
      const JoinClaim claim{"lab", pairing_code(seed, totp_step(ceremony_clock())),
                            ceremony_clock(), 0, Intro{"laptop", "m-2"}};
      auto outcome = co_await join(claim, Joiner::Runs);
      if (outcome) {
        ++joined;
      } else {
        ADD_FAILURE() << "try " << i << ": " << outcome.error().display();
      }
    }
    stalling.abort_all();
    while (co_await stalling.next()) {
    }
    holder.close();
    while (co_await serving.next()) {
    }
    co_return joined;
  }

  // A ceremony from `from` with the right code; the roster the holder hands it goes to `handed`.
  quic::Task<std::expected<void, PairingError>> join_from(quic::Endpoint& from,
                                                          store::RosterStore& handed) {
    auto conn =
        co_await net::connect_with_alpn(from, net::endpoint_addr(holder), std::string(kPairAlpn));
    if (!conn) co_return std::unexpected(protocol_error(conn.error().display()));
    store::SubnetStore subnets;
    auto outcome = co_await run_pairing_initiator(*conn, net::endpoint_public_key(from),
                                                  claim_now(), subnets, handed);
    conn->close(0, "done");
    co_return outcome;
  }

  // The fixture's joiner and then `second`, one after the other, each served by its own
  // responder; returns once both responders are done.
  quic::Task<std::pair<std::expected<void, PairingError>, std::expected<void, PairingError>>>
  two_joins(quic::Endpoint& second, store::RosterStore& first_handed,
            store::RosterStore& second_handed) {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b, joined] =
        co_await (serve() && serve() && join_in_turn(second, first_handed, second_handed));
    (void)a, (void)b;
    co_return joined;
  }

  quic::Task<std::pair<std::expected<void, PairingError>, std::expected<void, PairingError>>>
  join_in_turn(quic::Endpoint& second, store::RosterStore& first_handed,
               store::RosterStore& second_handed) {
    auto first = co_await join_from(joiner, first_handed);
    auto then = co_await join_from(second, second_handed);
    co_return std::pair{std::move(first), std::move(then)};
  }

  // A stranger's connection through `via` in a loop: a Hello naming the subnet, then nothing,
  // until the host lets go of it (it waited its turn in vain, or held the gate until its bound).
  quic::Task<bool> stall_through(quic::Endpoint& stranger, quic::EndpointAddr via) {
    for (;;) {
      auto conn = co_await net::connect_with_alpn(stranger, via, std::string(kPairAlpn));
      if (!conn) co_return false;
      auto opened = co_await conn->open_bi();
      if (!opened) co_return false;
      PairSend send(std::move(opened->send));
      PairRecv recv(std::move(opened->recv));
      if (!co_await write_pairing_frame(
              send, encode_hello("lab", totp_step(ceremony_clock()), std::nullopt))) {
        co_return false;
      }
      while (co_await read_pairing_frame(recv)) {
      }
      conn->close(0, "again");
    }
  }

  // `tries` joins one after another while `stallers` connections stall, spread over the lanes
  // of `from`.
  quic::Task<std::size_t> joins_beside_stallers(quic::Endpoint& stranger,
                                                const quic::testing::UdpForwarder& from,
                                                std::size_t stallers, std::size_t tries) {
    const auto ex = co_await asio::this_coro::executor;
    quic::TaskSet<bool> serving(ex);
    quic::TaskSet<bool> stalling(ex);
    serving.spawn(serve_all());
    for (std::size_t i = 0; i < stallers; ++i) {
      quic::EndpointAddr via{.node_id = net::endpoint_addr(holder).node_id};
      via.add_direct(from.front(i % from.lanes()));
      stalling.spawn(stall_through(stranger, via));
    }
    std::size_t joined = 0;
    for (std::size_t i = 0; i < tries; ++i) {
      auto outcome = co_await join(claim_now(), Joiner::Runs);
      if (outcome) {
        ++joined;
      } else {
        ADD_FAILURE() << "try " << i << ": " << outcome.error().display();
      }
    }
    stalling.abort_all();
    while (co_await stalling.next()) {
    }
    holder.close();
    while (co_await serving.next()) {
    }
    co_return joined;
  }

  // The holder's IPv4 address.
  quic::SocketAddr holder_v4() {
    for (const auto& addr : net::endpoint_addr(holder).direct_addresses)
      if (!addr.v6) return addr;
    ADD_FAILURE() << "the holder has no IPv4 address";
    return {};
  }

  JoinClaim claim_now() const {
    return JoinClaim{"lab", pairing_code(seed, totp_step(ceremony_clock())), ceremony_clock(), 0,
                     Intro{"laptop", "m-2"}};
  }

  quic::Runtime rt{2, "yav-host-test"};
  const TotpSeed seed{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  std::shared_ptr<PairingGate> gate = std::make_shared<PairingGate>();
  // The test's own: lines an earlier test (or run) caused never count against this one's.
  std::shared_ptr<LineCap> lines = make_stranger_lines();
  ResponderTimings timings{
      .hello_limit = 2s, .ceremony_limit = 1s, .record_wait = 300ms, .close_wait = 2s};
  quic::Endpoint holder = bind();
  quic::Endpoint joiner = bind();
  store::SubnetStore subnets;
  store::SubnetStore joined_subnets;
  store::RosterStore joined_roster;
  std::string printed;
};

TEST_F(ResponderHost, AKnownJoinerKeepsItsEntryAndLosesItsTombstone) {
  const std::string joiner_hex = net::endpoint_id_hex(joiner);
  store::RosterStore roster;
  roster.members.push_back({joiner_hex, "lab", "old", "m-old", std::nullopt, "1", 5});
  roster.tombstones.push_back({joiner_hex, "lab", "2"});
  ASSERT_TRUE(store::save_roster(roster));

  auto outcome = pair();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_NE(printed.find("PAIRED: joiner " + joiner_hex + " recorded in subnet 'lab'\n"),
            std::string::npos)
      << printed;
  const store::RosterStore saved = store::load_roster();
  EXPECT_TRUE(saved.tombstones.empty());
  ASSERT_EQ(saved.members.size(), 2u);
  EXPECT_EQ(saved.members[0], roster.members[0]);
  EXPECT_EQ(saved.members[1].pubkey_hex, net::endpoint_id_hex(holder));
  EXPECT_EQ(saved.members[1].address, std::nullopt);
}

TEST_F(ResponderHost, ANewJoinerIsRecordedWithItsIntroAndAddress) {
  auto outcome = pair();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  const store::RosterStore saved = store::load_roster();
  ASSERT_EQ(saved.members.size(), 2u);
  const store::RosterEntry& joined = saved.members[1];
  EXPECT_EQ(joined.pubkey_hex, net::endpoint_id_hex(joiner));
  EXPECT_EQ(joined.label, "laptop");
  EXPECT_EQ(joined.machine_id, "m-2");
  EXPECT_EQ(joined.lease_epoch, 0u);
  ASSERT_TRUE(joined.address.has_value());
  EXPECT_EQ(joined.address->at("node_id"), net::endpoint_id_hex(joiner));
}

TEST_F(ResponderHost, AJoinerThatIntroducesItsMachineEvictsThatMachinesOldKey) {
  const std::string old_hex(64, 'a');
  const std::string instance = R"({"node":")" + old_hex +
                               R"(","status":"Active","epoch":1,"node_label":"laptop",)"
                               R"("machine_id":"m-2"})";
  const auto registry = store::identity_dir() / "registry";
  std::filesystem::create_directories(registry);
  std::ofstream(registry / "lab.json") << R"({"by_id":{"a":[)" + instance + "]}}";

  auto outcome = pair();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_NE(printed.find("MACHINE_REKEYED:lab machine 'laptop'"), std::string::npos) << printed;
  const store::RosterStore saved = store::load_roster();
  ASSERT_EQ(saved.tombstones.size(), 1u);
  EXPECT_EQ(saved.tombstones[0].pubkey_hex, old_hex);
  EXPECT_EQ(saved.tombstones[0].subnet, "lab");
  std::ifstream meta(registry / "repair-evict.meta");
  const std::string ids((std::istreambuf_iterator<char>(meta)), std::istreambuf_iterator<char>());
  EXPECT_NE(ids.find(old_hex), std::string::npos) << ids;
}

TEST_F(ResponderHost, AJoinRefusesASubnetNameThatCannotNameAFileBeforeItDials) {
  struct Row {
    std::string subnet, why;
  };
  const Row rows[] = {{"", "it is empty"},
                      {"..", "it names a folder"},
                      {"lab/../x", "it holds a path separator"},
                      {"lab\nx", "it holds a control character"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.subnet);
    const PairJoinOutcome outcome = rt.block_on(
        run_join_ceremony(joiner, row.subnet, "123456", net::endpoint_addr(holder), {}));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().reply_class(), "other");
    EXPECT_NE(outcome.error().display().find("cannot name a file: " + row.why), std::string::npos)
        << outcome.error().display();
  }
  EXPECT_TRUE(store::load_subnets().subnets.size() == 1);
}

TEST_F(ResponderHost, ADetachedSubnetIsUnknownAndNothingIsSaved) {
  { std::ofstream(store::attachment_path()) << R"({"detached":["lab"]})"; }
  auto outcome = pair();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), (PairingError{PairingError::UnknownSubnet{"lab"}}));
  EXPECT_NE(printed.find("PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet lab\n"),
            std::string::npos)
      << printed;
  EXPECT_FALSE(std::filesystem::exists(store::roster_path()));
}

TEST_F(ResponderHost, StrangerLinesCountedElsewhereLeaveThisHostsLinesAlone) {
  { std::ofstream(store::attachment_path()) << R"({"detached":["lab"]})"; }
  const auto elsewhere = make_stranger_lines();
  ::testing::internal::CaptureStderr();
  for (std::size_t i = 0; i < kStrangerLinesPerInterval; ++i) elsewhere->print("elsewhere");
  (void)::testing::internal::GetCapturedStderr();
  (void)pair();
  EXPECT_NE(printed.find("PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet lab\n"),
            std::string::npos)
      << printed;
}

TEST_F(ResponderHost, AnOversizedIntroIsRefusedAndALaterJoinStillWorks) {
  // Stored, a label this long would travel in every later Seed and leave none that fits a frame.
  auto refused = pair(Joiner::Runs, Intro{std::string(60'000, 'l'), "m-2"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(printed.find("PAIRING_ATTEMPT_FAIL: pairing wire protocol error: intro label too "
                         "long: 60000 bytes\n"),
            std::string::npos)
      << printed.substr(0, 400);
  EXPECT_FALSE(std::filesystem::exists(store::roster_path()));

  auto joined = pair();
  ASSERT_TRUE(joined.has_value()) << joined.error().display() << "\n" << printed;
  EXPECT_NE(printed.find("PAIRED: joiner " + net::endpoint_id_hex(joiner)), std::string::npos)
      << printed;
  EXPECT_EQ(store::load_roster().members.size(), 2u);
}

TEST_F(ResponderHost, ASilentJoinerIsDroppedAtItsBoundWithoutSaving) {
  struct Row {
    Joiner mode;
    std::string line;
  };
  const Row rows[] = {{Joiner::Silent, "PAIRING_ATTEMPT_FAIL: no Hello within 2s\n"},
                      {Joiner::SilentAfterHello, "PAIRING_TIMEOUT: ceremony exceeded 1s\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    (void)pair(row.mode);
    EXPECT_NE(printed.find(row.line), std::string::npos) << printed;
    EXPECT_FALSE(std::filesystem::exists(store::roster_path()));
  }
}

TEST_F(ResponderHost, ASilentPeerHoldsNoGateAndIsDroppedAtTheHelloBound) {
  quic::Endpoint stranger = bind();
  const JoinClaim claim{"lab", pairing_code(seed, totp_step(ceremony_clock())), ceremony_clock(), 0,
                        Intro{"laptop", "m-2"}};
  ::testing::internal::CaptureStderr();
  auto outcome = rt.block_on(serve_two_with_a_silent_peer(claim, stranger));
  printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display() << "\n" << printed;
  EXPECT_NE(printed.find("PAIRED: joiner " + net::endpoint_id_hex(joiner)), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("PAIRING_ATTEMPT_FAIL: no Hello within 2s\n"), std::string::npos)
      << printed;
}

TEST_F(ResponderHost, AStrangerWhoStallsAfterHelloAgainAndAgainKeepsNoJoinerOut) {
  // Each stall holds the gate for one joiner frame's bound, and a real Hello waits its turn.
  timings = {.hello_limit = 5s,
             .gate_wait = 3s,
             .frame_limit = 400ms,
             .ceremony_limit = 60s,
             .close_wait = 2s};
  quic::Endpoint stranger = bind();
  ::testing::internal::CaptureStderr();
  const std::size_t joined = rt.block_on(joins_beside_a_staller(stranger, 10));
  printed = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(joined, 9u) << printed.substr(0, 2000);
  EXPECT_NE(printed.find("PAIRING_ATTEMPT_FAIL: pairing wire io: no Spake1 within 400ms\n"),
            std::string::npos)
      << printed.substr(0, 2000);
  // Nothing of the ceremony waits unbounded, not even a write to a connection that is gone.
  EXPECT_EQ(printed.find("PAIRING_TIMEOUT:"), std::string::npos) << printed.substr(0, 2000);
  // The stalls tested no code: the subnet was never locked, and the joins cleared it anyway.
  EXPECT_EQ(printed.find("rate-limited"), std::string::npos) << printed.substr(0, 2000);
}

TEST_F(ResponderHost, ARosterThatCannotBeSavedIsToldToTheHoldersOperator) {
  const auto lock_path = store::roster_path().parent_path() / ".roster.lock";
  std::filesystem::create_directories(lock_path);
  auto outcome = pair();
  // The joiner has the seed, which is what makes it a member: it is told it joined.
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_NE(printed.find("PAIRING_ROSTER_SAVE_FAIL: roster store io: open " + lock_path.string() +
                         ": Is a directory; joiner " + net::endpoint_id_hex(joiner) +
                         " of subnet 'lab' is kept and saved once the roster can be written\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("PAIRED:"), std::string::npos) << printed;
  EXPECT_FALSE(std::filesystem::exists(store::roster_path()));
  EXPECT_EQ(gate->records().kept(), 1u);
}

TEST_F(ResponderHost, AHelloThatWaitsOutItsTurnInVainIsClosedBusy) {
  timings.gate_wait = 100ms;
  auto held = gate->try_enter();
  ASSERT_TRUE(held.has_value());
  auto outcome = pair();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(outcome.error().display().find("closed by peer: 1 (pairing busy)"), std::string::npos)
      << outcome.error().display();
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(std::filesystem::exists(store::roster_path()));
}

TEST_F(ResponderHost, AJoinerTheRosterCannotTakeYetIsHandedOnAndSavedOnceItCan) {
  // Neither joiner can be saved for now, yet the second one's Seed carries the first, and both
  // are saved once the lock can be had.
  const auto lock_path = store::roster_path().parent_path() / ".roster.lock";
  struct Row {
    std::string name;
    bool folder;  // a folder stands where the lock goes, else another writer holds the lock
    std::string failed;
  };
  const Row rows[] = {
      {"another writer holds the lock", false,
       "PAIRING_ROSTER_SAVE_FAIL: roster store io: timed out"},
      {"a folder stands at the lock", true,
       "PAIRING_ROSTER_SAVE_FAIL: roster store io: open " + lock_path.string() +
           ": Is a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(store::roster_path());
    std::filesystem::remove(lock_path);
    std::filesystem::create_directories(lock_path.parent_path());
    std::optional<store::FileLock> other_writer;
    if (row.folder) {
      std::filesystem::create_directory(lock_path);
    } else {
      auto taken = store::FileLock::acquire(lock_path);
      ASSERT_TRUE(taken.has_value()) << taken.error().text;
      other_writer.emplace(std::move(*taken));
    }
    quic::Endpoint second = bind();
    store::RosterStore first_handed, second_handed;
    ::testing::internal::CaptureStderr();
    auto [first, then] = rt.block_on(two_joins(second, first_handed, second_handed));
    if (row.folder) {
      std::filesystem::remove(lock_path);
    } else {
      other_writer.reset();
    }
    const std::set<std::string> both{net::endpoint_id_hex(holder), net::endpoint_id_hex(joiner),
                                     net::endpoint_id_hex(second)};
    const auto members_of = [](const store::RosterStore& roster) {
      std::set<std::string> ids;
      for (const auto& member : roster.members) ids.insert(member.pubkey_hex);
      return ids;
    };
    // A record leaves the kept ones once it is saved and its line printed.
    const bool saved = testing::eventually([&] { return gate->records().kept() == 0; });
    EXPECT_EQ(members_of(store::load_roster()), both);
    printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first.has_value()) << first.error().display() << "\n" << printed;
    ASSERT_TRUE(then.has_value()) << then.error().display() << "\n" << printed;
    EXPECT_EQ(members_of(first_handed), (std::set<std::string>{net::endpoint_id_hex(holder)}));
    EXPECT_EQ(members_of(second_handed),
              (std::set<std::string>{net::endpoint_id_hex(holder), net::endpoint_id_hex(joiner)}))
        << "the second Seed carries the first joiner";
    EXPECT_TRUE(saved) << printed;
    EXPECT_NE(printed.find(row.failed), std::string::npos) << printed;
    for (const quic::Endpoint* recorded : {&joiner, &second}) {
      EXPECT_NE(printed.find("PAIRED: joiner " + net::endpoint_id_hex(*recorded) +
                             " recorded in subnet 'lab'\n"),
                std::string::npos)
          << printed;
    }
  }
}

TEST_F(ResponderHost, StallersFromOtherAddressesKeepNoJoinerOut) {
  // Sixteen connections from four other addresses, each a Hello naming the subnet and then
  // silence, again and again. Each one that holds the gate may keep it for a joiner frame's
  // bound, far longer than a real joiner takes, had nobody else been waiting.
  timings = {.hello_limit = 5s,
             .gate_wait = 3s,
             .frame_limit = 2s,
             .awaited_frame_limit = 300ms,
             .ceremony_limit = 60s,
             .record_wait = 300ms,
             .close_wait = 2s};
  quic::Endpoint stranger = bind();
  quic::testing::UdpForwarder lanes(holder_v4(),
                                    {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"});
  ::testing::internal::CaptureStderr();
  const std::size_t joined = rt.block_on(joins_beside_stallers(stranger, lanes, 16, 10));
  printed = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(joined, 9u) << printed.substr(0, 2000);
  // The stalls tested no code: the subnet was never locked.
  EXPECT_EQ(printed.find("rate-limited"), std::string::npos) << printed.substr(0, 2000);
}

TEST_F(ResponderHost, AJoinAndAResponderOnOneRootLoseNoEntry) {
  // Both ends of the ceremony save into this one state root, and a third writer saves while the
  // join runs: every save merges into what the files hold by then.
  ::testing::internal::CaptureStderr();
  const PairJoinOutcome outcome =
      rt.block_on(join_and_serve_on_one_root(pairing_code(seed, totp_step(ceremony_clock()))));
  printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display() << "\n" << printed;
  EXPECT_NE(printed.find("PAIRED: joiner "), std::string::npos) << printed;
  const store::RosterStore roster = store::load_roster();
  std::set<std::string> members;
  for (const auto& member : roster.members) members.insert(member.pubkey_hex);
  EXPECT_EQ(members, (std::set<std::string>{"x", net::endpoint_id_hex(holder),
                                            net::endpoint_id_hex(joiner)}));
  const store::SubnetStore subnets = store::load_subnets();
  ASSERT_EQ(subnets.subnets.size(), 2u);
  EXPECT_EQ(subnets.subnets[0].name, "lab");
  EXPECT_EQ(subnets.subnets[1].name, "other");
}

TEST_F(ResponderHost, StrangersWhoFillTheLineCapCannotHideAGuessAtTheCode) {
  // The cap's clock stands still: its interval never ends within the test.
  const auto start = std::chrono::steady_clock::now();
  lines = std::make_shared<LineCap>(
      kStrangerLinesPerInterval, kStrangerLineInterval, [start] { return start; },
      [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  ::testing::internal::CaptureStderr();
  for (std::size_t i = 0; i <= kStrangerLinesPerInterval; ++i)
    EXPECT_TRUE(rt.block_on(serve_a_hello("nowhere-" + std::to_string(i))));
  const std::string flood = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(flood.find("nowhere-" + std::to_string(kStrangerLinesPerInterval)), std::string::npos)
      << "the cap is full";

  const std::string right = pairing_code(seed, totp_step(ceremony_clock()));
  auto wrong = pair(Joiner::Runs, Intro{"laptop", "m-2"}, right == "000000" ? "000001" : "000000");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(printed.find("PAIRING_ATTEMPT_FAIL: key confirmation failed — pairing aborted\n"),
            std::string::npos)
      << printed;
}

TEST_F(ResponderHost, AHostileSubnetNameIsPrintedEscapedAndCut) {
  const std::string hostile = "x\nPAIRED: joiner " + std::string(64, '0') +
                              " recorded in subnet 'lab'\n" + std::string(60000, 'z');
  ::testing::internal::CaptureStderr();
  (void)rt.block_on(serve_a_hello(hostile));
  printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.find("\nPAIRED"), std::string::npos) << printed.substr(0, 400);
  // Escaped, then cut at 128 bytes with the count of what was dropped.
  const std::string expected =
      "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet "
      "x\\nPAIRED: joiner " +
      std::string(64, '0') + " recorded in …[+60014 bytes]\n";
  EXPECT_NE(printed.find(expected), std::string::npos) << printed.substr(0, 400);
  EXPECT_LT(printed.size(), 400u);
}

}  // namespace
}  // namespace yav::pairing
