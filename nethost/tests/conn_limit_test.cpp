// Strangers that open silent "yav-core/net/0" connections meet the limits on incoming
// connections, and what they held is given back once they close.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "mesh/membership.hpp"
#include "net/endpoint.hpp"
#include "nethost/conn_admission.hpp"
#include "nethost/quic_net_host.hpp"
#include "nethost/tests/nethost_support.hpp"
#include "nethost/tests/udp_forwarder.hpp"
#include "pairing/joiner.hpp"
#include "pairing/ntp.hpp"
#include "pairing/totp.hpp"
#include "pairing/wire.hpp"
#include "pairing/wire_io.hpp"
#include "proto/identity.hpp"
#include "store/perch.hpp"
#include "store/subnet.hpp"

namespace yav::nethost {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FrameSink;

// One endpoint of its own with a fresh key that opens connections and never says a word on them,
// but for a pairing Hello when asked.
class Stranger {
 public:
  Stranger() {
    auto bound = rt_.block_on(net::bind_endpoint(
        identity_, {.kind = net::RelayChoice::Kind::Disabled}, true,
        std::vector<std::string>{std::string(net::kNetAlpn)}, {.mode = net::BindMode::Loopback}));
    EXPECT_TRUE(bound) << bound.error().display();
    if (bound) endpoint_.emplace(std::move(*bound));
  }
  ~Stranger() { close_all(); }

  // Connects to `host` at its loopback address of one family and keeps the connection; the text
  // the attempt failed with otherwise.
  std::expected<void, std::string> connect(QuicNetHost& host, bool v6) {
    quic::EndpointAddr to = net::endpoint_addr(host.endpoint());
    std::erase_if(to.direct_addresses, [v6](const quic::SocketAddr& at) { return at.v6 != v6; });
    if (to.direct_addresses.empty()) return std::unexpected("no address of that family");
    return connect(std::move(to));
  }

  // Connects to `host` through `at`, with `alpn`.
  std::expected<void, std::string> connect(QuicNetHost& host, const quic::SocketAddr& at,
                                           std::string_view alpn) {
    quic::EndpointAddr to;
    to.node_id = net::endpoint_addr(host.endpoint()).node_id;
    to.add_direct(at);
    return connect(std::move(to), alpn);
  }

  // Connects to `to` with `alpn` and keeps the connection, silent.
  std::expected<void, std::string> connect(quic::EndpointAddr to,
                                           std::string_view alpn = net::kNetAlpn) {
    auto conn = rt_.block_on_for(
        net::connect_with_alpn(*endpoint_, std::move(to), std::string(alpn)), testing::kWaitBound);
    if (!conn) return std::unexpected("no answer in time");
    if (!*conn) return std::unexpected(conn->error().display());
    conns_.push_back(std::move(**conn));
    return {};
  }

  // Begins a connect to `host` through `at` and does not wait for it.
  void begin_connect(QuicNetHost& host, const quic::SocketAddr& at) {
    quic::EndpointAddr to;
    to.node_id = net::endpoint_addr(host.endpoint()).node_id;
    to.add_direct(at);
    quic::spawn_task(rt_.executor(),
                     [](quic::Endpoint endpoint, quic::EndpointAddr to) -> quic::Task<void> {
                       (void)co_await net::dial_net(endpoint, std::move(to));
                     }(*endpoint_, std::move(to)));
  }

  // The close reason of the `i`th connection kept, once the node has closed it.
  std::string closed_with(std::size_t i) {
    auto info = rt_.block_on_for(conns_.at(i).closed(), testing::kWaitBound);
    return info ? info->reason : "<still open>";
  }

  // Opens a stream on the newest connection and sends a byte on it, so the node holds a stream
  // of it; the stream is kept open, or with `finish` ended after the byte.
  void send_a_byte(bool finish = false) {
    auto stream = rt_.block_on_for(
        [](quic::Connection conn, bool finish) -> quic::Task<std::optional<quic::BiStream>> {
          auto opened = co_await conn.open_bi();
          if (!opened) co_return std::nullopt;
          const std::uint8_t one = 1;
          if (!co_await opened->send.write_all(std::span(&one, 1))) co_return std::nullopt;
          if (finish && !co_await opened->send.finish()) co_return std::nullopt;
          co_return std::move(*opened);
        }(conns_.back(), finish),
        testing::kWaitBound);
    ASSERT_TRUE(stream && *stream);
    streams_.push_back(std::move(**stream));
  }

  // Sends a pairing Hello for `subnet` on the newest connection and waits for the node's answer,
  // which it sends once its ceremony holds the node's pairing gate; then says no more.
  bool begin_ceremony(const std::string& subnet) {
    using Halves = std::pair<pairing::PairSend, pairing::PairRecv>;
    auto halves = rt_.block_on_for(
        [](quic::Connection conn, std::string subnet) -> quic::Task<std::optional<Halves>> {
          auto opened = co_await conn.open_bi();
          if (!opened) co_return std::nullopt;
          pairing::PairSend send(std::move(opened->send));
          pairing::PairRecv recv(std::move(opened->recv));
          const auto hello = pairing::encode_hello(
              subnet, pairing::totp_step(pairing::ceremony_clock()), std::nullopt);
          if (!co_await pairing::write_pairing_frame(send, hello)) co_return std::nullopt;
          if (!co_await pairing::read_pairing_frame(recv)) co_return std::nullopt;
          co_return Halves{std::move(send), std::move(recv)};
        }(conns_.back(), subnet),
        testing::kWaitBound);
    if (!halves || !*halves) return false;
    ceremonies_.push_back(std::move(**halves));
    return true;
  }

  void close_all() {
    ceremonies_.clear();
    streams_.clear();
    for (const auto& conn : conns_) conn.close(0, "");
    conns_.clear();
  }

 private:
  quic::Runtime rt_{1, "yav-stranger"};
  proto::Identity identity_ = proto::generate_identity();
  std::optional<quic::Endpoint> endpoint_;
  std::vector<quic::Connection> conns_;
  std::vector<quic::BiStream> streams_;
  std::vector<std::pair<pairing::PairSend, pairing::PairRecv>> ceremonies_;
};

mesh::MembershipSource holding_net7() {
  return mesh::MembershipSource([] {
    return mesh::MembershipSnapshot{{"net7", std::vector<std::uint8_t>(20, 7), 1, std::nullopt}};
  });
}

quic::SocketAddr v4_of(const QuicNetHost& host) {
  for (const auto& at : net::endpoint_addr(host.endpoint()).direct_addresses) {
    if (!at.v6) return at;
  }
  ADD_FAILURE() << "the host has no IPv4 address";
  return {};
}

std::unique_ptr<QuicNetHost> start_limited(ConnLimits limits,
                                           std::optional<mesh::MembershipSource> membership = {}) {
  NetHostConfig config = testing::loopback_config();
  config.conns = limits;
  config.membership = std::move(membership);
  // A silent connection stays in its proof for as long as the test needs.
  config.seed_proof_bound = testing::kWaitBound;
  auto host = start_net_host(std::move(config));
  EXPECT_TRUE(host) << host.error().text;
  return host ? std::move(*host) : nullptr;
}

// The host's own IPv4 address alone: a peer that dials it comes from 127.0.0.1.
quic::EndpointAddr v4_addr_of(const QuicNetHost& host) {
  quic::EndpointAddr to;
  to.node_id = net::endpoint_addr(host.endpoint()).node_id;
  to.add_direct(v4_of(host));
  return to;
}

// A stranger that keeps `per_lane` silent connections through each lane of a forwarder and opens
// a new one the moment one is closed or refused, each opening at most one per `pause`: a flood
// that never lets go of what it is given.
class Flood {
 public:
  Flood(const QuicNetHost& host, const testing::UdpForwarder& lanes, int per_lane,
        std::chrono::milliseconds pause, std::string_view alpn = net::kNetAlpn) {
    auto bound = rt_.block_on(net::bind_endpoint(
        identity_, {.kind = net::RelayChoice::Kind::Disabled}, true,
        std::vector<std::string>{std::string(alpn)}, {.mode = net::BindMode::Loopback}));
    EXPECT_TRUE(bound) << bound.error().display();
    if (!bound) return;
    endpoint_.emplace(std::move(*bound));
    // Spread over the pause, so that the attempts come evenly rather than in waves.
    const auto loops = static_cast<int>(lanes.lanes()) * per_lane;
    int started = 0;
    for (std::size_t lane = 0; lane < lanes.lanes(); ++lane) {
      quic::EndpointAddr to;
      to.node_id = net::endpoint_addr(host.endpoint()).node_id;
      to.add_direct(lanes.front(lane));
      for (int i = 0; i < per_lane; ++i) {
        quic::spawn_task(rt_.executor(), keep_one(*endpoint_, to, std::string(alpn), pause,
                                                  pause * started++ / loops, state_));
      }
    }
  }
  ~Flood() {
    state_->stopping.store(true);
    if (endpoint_) endpoint_->close();
  }

  // Connections it tried and was given so far (refusals and closes make it try again).
  std::uint64_t tried() const { return state_->tried.load(); }
  std::uint64_t opened() const { return state_->opened.load(); }

 private:
  struct State {
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> tried{0};
    std::atomic<std::uint64_t> opened{0};
  };

  static quic::Task<void> keep_one(quic::Endpoint endpoint, quic::EndpointAddr to, std::string alpn,
                                   std::chrono::milliseconds pause, std::chrono::milliseconds first,
                                   std::shared_ptr<State> state) {
    co_await quic::sleep_for(first);
    while (!state->stopping.load()) {
      state->tried.fetch_add(1);
      auto conn = co_await net::connect_with_alpn(endpoint, to, alpn);
      if (conn) {
        state->opened.fetch_add(1);
        (void)co_await conn->closed();
      }
      co_await quic::sleep_for(pause);
    }
  }

  quic::Runtime rt_{1, "yav-flood"};
  proto::Identity identity_ = proto::generate_identity();
  std::optional<quic::Endpoint> endpoint_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(NetHostConnLimits, AFullAddressRefusesItsNewcomerAndAFullNodeMakesRoomInItsBusiestNetwork) {
  // All from loopback: 127.0.0.1 and ::1 are two addresses of two networks.
  auto a = start_limited({.max_conns = 5, .max_per_address = 3, .max_unproven = 64});
  auto b = testing::start_host();
  ASSERT_TRUE(a && b);
  Stranger stranger;
  const struct {
    const char* what;
    bool v6;
    std::string_view refused;  // what the attempt is refused with, if it is
    int closes;  // which of the stranger's connections kept so far the node closes for it, or -1
    std::string_view reason;
  } rows[] = {
      {"first from 127.0.0.1", false, {}, -1, {}},
      {"second from 127.0.0.1", false, {}, -1, {}},
      {"third from 127.0.0.1", false, {}, -1, {}},
      {"fourth from 127.0.0.1, past the address's cap", false, kRefusedTooManyFromAddress, -1, {}},
      {"first from ::1", true, {}, -1, {}},
      {"second from ::1", true, {}, -1, {}},
      // 127.0.0.0/24 holds three places, ::/64 two: the first from 127.0.0.1 goes.
      {"third from ::1, past the node's cap", true, {}, 0, kRefusedTooMany},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto attempt = stranger.connect(*a, row.v6);
    if (row.refused.empty()) {
      EXPECT_TRUE(attempt) << attempt.error();
    } else {
      ASSERT_FALSE(attempt);
      EXPECT_TRUE(attempt.error().ends_with("(" + std::string(row.refused) + ")"))
          << attempt.error();
    }
    // Registered before the next, so that their idle times begin in the order they came.
    ASSERT_TRUE(eventually([&] { return a->admission().counts().unproven == 0; }));
    if (row.closes >= 0) {
      EXPECT_EQ(stranger.closed_with(row.closes), row.reason);
    }
  }
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 5; }));
  EXPECT_EQ(a->admission().counts().conns, 5u);
  EXPECT_EQ(a->admission().counts().unproven, 0u);

  // A real peer from 127.0.0.1 gets in the same way: ::/64 now holds more, and the connection
  // of it idle longest goes.
  auto dialed = b->dial(v4_addr_of(*a));
  ASSERT_TRUE(dialed) << dialed.error().text;
  EXPECT_EQ(stranger.closed_with(3), kRefusedTooMany);

  // Once the stranger's are closed, the rows, the counts and the connections' state are gone
  // but the real peer's.
  stranger.close_all();
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 1; }));
  ASSERT_TRUE(eventually([&] { return a->admission().counts().conns == 1; }));
  EXPECT_EQ(a->admission().counts().addresses, 1u);
  ASSERT_TRUE(eventually([&] { return a->endpoint().live_connections() == 1; }));
}

TEST(NetHostConnLimits, ANewcomerFromAnAddressAsBusyAsTheBusiestIsRefused) {
  // The stranger holds the node's two places, one from each loopback address, each with a stream
  // open; a peer from 127.0.0.1 would be its address's second, as many as the busiest holds.
  auto a = start_limited({.max_conns = 2, .max_per_address = 64, .max_unproven = 64});
  auto b = testing::start_host();
  ASSERT_TRUE(a && b);
  Stranger stranger;
  for (bool v6 : {false, true}) {
    ASSERT_TRUE(stranger.connect(*a, v6));
    stranger.send_a_byte();
  }
  ASSERT_TRUE(eventually([&] { return a->list_streams().size() == 2; }));

  auto turned_away = b->dial(v4_addr_of(*a));
  ASSERT_FALSE(turned_away);
  EXPECT_TRUE(turned_away.error().text.starts_with("connect failed: ")) << turned_away.error().text;
  EXPECT_TRUE(turned_away.error().text.ends_with("(too many connections)"))
      << turned_away.error().text;
}

TEST(NetHostConnLimits, ConnectionsStillInTheirProofHaveALowerCap) {
  auto a = start_limited({.max_conns = 64, .max_per_address = 64, .max_unproven = 2},
                         mesh::MembershipSource([] { return mesh::MembershipSnapshot{}; }));
  ASSERT_TRUE(a);
  testing::UdpForwarder forwarder(v4_of(*a), {"127.0.0.2"});
  Stranger stranger;
  // The handshakes complete; the proofs never start. The third, from an address of the first
  // one's network that holds none, takes the first one's place.
  ASSERT_TRUE(stranger.connect(*a, false));
  ASSERT_TRUE(stranger.connect(*a, true));
  ASSERT_TRUE(stranger.connect(*a, forwarder.front(0), net::kNetAlpn));
  EXPECT_EQ(stranger.closed_with(0), kRefusedTooManyUnproven);
  EXPECT_EQ(a->conn_count(), 0u);
  EXPECT_EQ(a->admission().counts().unproven, 2u);

  // Closed, they give their places back.
  stranger.close_all();
  ASSERT_TRUE(eventually([&] { return a->admission().counts().conns == 0; }));
  EXPECT_EQ(a->admission().counts().unproven, 0u);
  ASSERT_TRUE(eventually([&] { return a->endpoint().live_connections() == 0; }));
  EXPECT_TRUE(stranger.connect(*a, false));
}

TEST(NetHostConnLimits, ARegisteredConnectionWithoutAStreamIsClosedAtItsIdleBound) {
  // A finished stream that nobody took lingers in the table, but is no use of its connection.
  for (const bool lingering : {false, true}) {
    SCOPED_TRACE(lingering ? "a finished stream nobody took" : "no stream");
    auto a = start_limited({.idle_bound = 200ms});
    ASSERT_TRUE(a);
    FrameSink presence;
    a->subscribe_presence(presence.writer, 0);
    Stranger stranger;
    ASSERT_TRUE(stranger.connect(*a, false));
    if (lingering) {
      stranger.send_a_byte(true);
      ASSERT_TRUE(eventually([&] {
        const auto streams = a->list_streams();
        return streams.size() == 1 && streams[0].finished;
      }));
    }
    EXPECT_EQ(stranger.closed_with(0), kClosedIdle);
    ASSERT_TRUE(presence.wait_for(2));
    EXPECT_EQ(presence.frames()[1].payload.at("kind"), "disconnected");
    ASSERT_TRUE(eventually([&] { return a->admission().counts().conns == 0; }));
    EXPECT_EQ(a->list_streams().size(), lingering ? 1u : 0u);  // the stream's bytes stay
  }
}

TEST(NetHostConnLimits, WhatAStrangerOpensFromOneNetworkLeavesARealPeerItsWay) {
  // The stranger opens two silent connections from each of eight addresses of 127.0.0.0/24, more
  // than every cap holds, three times over; between the floods the real peer connects. Each of
  // the real peer's connections may come from one address, and a member's are all kept.
  constexpr int kRounds = 3;
  const std::vector<std::string> sources = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                            "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};
  const struct {
    const char* what;
    bool membership;
    std::string_view stranger_alpn;
    std::string_view real_alpn;
  } rows[] = {
      {"net connections, no membership source", false, net::kNetAlpn, net::kNetAlpn},
      {"net connections that never prove, before a member", true, net::kNetAlpn, net::kNetAlpn},
      {"pairing connections, before a joiner", false, kPairAlpn, kPairAlpn},
      {"pairing connections, before a member", true, kPairAlpn, net::kNetAlpn},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto a = start_limited({.max_conns = 6, .max_per_address = kRounds, .max_unproven = 4},
                           row.membership ? std::optional(holding_net7()) : std::nullopt);
    NetHostConfig real_config = testing::loopback_config();
    if (row.membership) real_config.membership = holding_net7();
    auto real = start_net_host(std::move(real_config));
    ASSERT_TRUE(a && real);
    testing::UdpForwarder forwarder(v4_of(*a), sources);
    Stranger stranger, joiner;
    const auto flood = [&] {
      for (std::size_t lane = 0; lane < forwarder.lanes(); ++lane) {
        for (int i = 0; i < 2; ++i) {
          (void)stranger.connect(*a, forwarder.front(lane), row.stranger_alpn);
        }
      }
    };
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      flood();
      if (row.real_alpn == kPairAlpn) {
        auto joined = joiner.connect(*a, v4_of(*a), kPairAlpn);
        EXPECT_TRUE(joined) << joined.error();
      } else {
        auto dialed = (*real)->dial(net::endpoint_addr(a->endpoint()));
        EXPECT_TRUE(dialed) << dialed.error().text;
        // A member is registered on both sides before the next flood.
        if (row.membership) {
          EXPECT_TRUE(eventually([&] { return a->conn_count() == std::uint64_t(round) + 1; }));
        }
      }
    }
    if (row.membership && row.real_alpn == net::kNetAlpn) {
      // The member's connections are never closed for the stranger's.
      flood();
      EXPECT_EQ(a->conn_count(), static_cast<std::uint64_t>(kRounds));
    }
  }
}

TEST(NetHostConnLimits, HandshakesThatNeverEndGiveTheirPlacesToANewcomer) {
  // Each lane passes the stranger's first packet only (and, once half the places are held, its
  // answer to the Retry that proves its address): eight handshakes begun, none finished.
  auto a = start_limited({.max_conns = 64, .max_per_address = 64, .max_unproven = 4});
  auto b = testing::start_host();
  ASSERT_TRUE(a && b);
  testing::UdpForwarder stalling(v4_of(*a),
                                 {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6",
                                  "127.0.0.7", "127.0.0.8", "127.0.0.9"},
                                 true);
  Stranger stranger;
  for (std::size_t lane = 0; lane < stalling.lanes(); ++lane) {
    stranger.begin_connect(*a, stalling.front(lane));
    // One at a time, so that every one of them has reached the node.
    ASSERT_TRUE(eventually(
        [&] { return a->admission().counts().unproven == std::min<std::uint64_t>(lane + 1, 4); }));
  }
  auto dialed = b->dial(net::endpoint_addr(a->endpoint()));
  ASSERT_TRUE(dialed) << dialed.error().text;
}

TEST(NetHostConnLimits, AJoinerInItsCeremonyGoesAfterSilentConnectionsOfAsManyPlaces) {
  // The node holds a subnet, so a Hello naming it starts a ceremony that waits on the joiner.
  if (std::getenv("YAV_HOME") == nullptr) GTEST_SKIP() << "needs YAV_HOME; run through ctest";
  store::SubnetStore subnets;
  ASSERT_TRUE(store::add_subnet(subnets, "lab", store::Seed{}, 1));
  ASSERT_TRUE(store::save_subnets(subnets));
  auto a = start_limited({.max_conns = 6, .max_per_address = 6, .max_unproven = 3});
  ASSERT_TRUE(a);
  testing::UdpForwarder forwarder(v4_of(*a), {"127.0.0.2", "127.0.0.3", "127.0.0.4"});
  Stranger joiner, stranger;
  ASSERT_TRUE(joiner.connect(*a, v4_of(*a), kPairAlpn));
  ASSERT_TRUE(joiner.begin_ceremony("lab"));
  // Beside the joiner, the first two fill the places not yet proven, one place per address; the
  // third needs room, and of the three addresses tied, a silent connection goes, though the
  // joiner came first.
  for (std::size_t lane = 0; lane < 3; ++lane) {
    auto opened = stranger.connect(*a, forwarder.front(lane), kPairAlpn);
    EXPECT_TRUE(opened) << opened.error();
  }
  EXPECT_EQ(stranger.closed_with(0), kRefusedTooManyUnproven);
  a.reset();
  std::filesystem::remove(store::subnet_path());
}

TEST(NetHostConnLimits, AStrangerWhoseConnectionsCarryStreamsNoLongerKeepsARealPeerOut) {
  // The stranger fills a cap with connections that each carry a stream, open or finished (which
  // lingers untaken); then real peers from 127.0.0.1 connect one after another, each in the place
  // of one of the stranger's, since the stranger's addresses hold the most.
  constexpr int kTries = 3;
  const struct {
    const char* what;
    std::vector<std::string> sources;
    int per_source;
    bool finished;
    ConnLimits limits;
  } rows[] = {
      {"addresses of the real peer's /24, open streams",
       {"127.0.0.2", "127.0.0.3"},
       4,
       false,
       {.max_conns = 64, .max_per_address = 4, .max_per_prefix = 8, .max_unproven = 64}},
      {"addresses of the real peer's /24, finished streams",
       {"127.0.0.2", "127.0.0.3"},
       4,
       true,
       {.max_conns = 64, .max_per_address = 4, .max_per_prefix = 8, .max_unproven = 64}},
      {"addresses of two other /24s, open streams",
       {"127.0.1.2", "127.0.1.3", "127.0.2.2", "127.0.2.3"},
       2,
       false,
       {.max_conns = 8, .max_per_address = 64, .max_per_prefix = 256, .max_unproven = 64}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto a = start_limited(row.limits);
    ASSERT_TRUE(a);
    testing::UdpForwarder forwarder(v4_of(*a), row.sources);
    Stranger stranger;
    for (std::size_t lane = 0; lane < forwarder.lanes(); ++lane) {
      for (int i = 0; i < row.per_source; ++i) {
        auto opened = stranger.connect(*a, forwarder.front(lane), net::kNetAlpn);
        ASSERT_TRUE(opened) << opened.error();
        stranger.send_a_byte(row.finished);
      }
    }
    const std::size_t held = row.sources.size() * static_cast<std::size_t>(row.per_source);
    ASSERT_TRUE(eventually([&] { return a->list_streams().size() == held; }));
    for (int i = 0; i < kTries; ++i) {
      SCOPED_TRACE("real peer " + std::to_string(i));
      auto real = testing::start_host();
      ASSERT_TRUE(real);
      auto dialed = real->dial(v4_addr_of(*a));
      EXPECT_TRUE(dialed) << dialed.error().text;
      // The real peer goes before the next comes, as a user who is done.
      real->endpoint().close();
      ASSERT_TRUE(
          eventually([&] { return a->admission().counts().addresses == row.sources.size(); }));
    }
  }
}

TEST(NetHostConnLimits, AJoinerWaitingItsTurnAtTheGateIsNotTheOneClosedForStrangers) {
  // A stranger's ceremony holds the gate; a real join waits its turn behind it while strangers
  // from three more addresses fill the places not yet proven with silent pairing connections.
  // Once the holder goes, the join goes through.
  if (std::getenv("YAV_HOME") == nullptr) GTEST_SKIP() << "needs YAV_HOME; run through ctest";
  store::SubnetStore subnets;
  ASSERT_TRUE(store::add_subnet(subnets, "lab", store::Seed{}, 1));
  ASSERT_TRUE(store::save_subnets(subnets));
  auto a = start_limited({.max_conns = 64, .max_per_address = 64, .max_unproven = 6});
  auto b = testing::start_host();
  ASSERT_TRUE(a && b);
  testing::UdpForwarder forwarder(v4_of(*a), {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"});
  Stranger holder, stranger;
  ASSERT_TRUE(holder.connect(*a, forwarder.front(3), kPairAlpn));
  ASSERT_TRUE(holder.begin_ceremony("lab"));
  auto join = std::async(std::launch::async, [&] {
    return b->spawn_pair_join(
        "lab",
        pairing::pairing_code(pairing::TotpSeed{}, pairing::totp_step(pairing::ceremony_now())),
        v4_addr_of(*a));
  });
  // The joiner holds its place before the strangers come.
  ASSERT_TRUE(eventually([&] { return a->admission().counts().unproven == 2; }));
  for (std::size_t lane = 0; lane < 3; ++lane) {
    for (int i = 0; i < 2; ++i) {
      auto opened = stranger.connect(*a, forwarder.front(lane), kPairAlpn);
      EXPECT_TRUE(opened) << opened.error();
    }
  }
  holder.close_all();
  ASSERT_EQ(join.wait_for(testing::kWaitBound), std::future_status::ready);
  const PairJoinOutcome joined = join.get();
  EXPECT_TRUE(joined) << (joined ? std::string() : joined.error().display());
  a.reset();
  std::filesystem::remove(store::subnet_path());
}

TEST(NetHostConnLimits, AFarMemberDialsInUnderAFloodOfSilentConnections) {
  // Sixteen addresses keep eight silent connections each, never proving, twice what the places
  // not yet proven hold, and open a new one the moment one is closed or refused, about 500 a
  // second; a member 100 ms away each way dials in, one dial after another.
  constexpr int kDials = 3;
  std::vector<std::string> sources;
  for (int i = 2; i < 18; ++i) sources.push_back("127.0.0." + std::to_string(i));
  auto a =
      start_limited({.max_conns = 1024, .max_per_address = 64, .max_unproven = 64}, holding_net7());
  ASSERT_TRUE(a);
  testing::UdpForwarder flood_lanes(v4_of(*a), sources);
  testing::UdpForwarder far(v4_of(*a), {"127.0.0.100"}, false, 100ms);
  Flood flood(*a, flood_lanes, 8, 256ms);
  ASSERT_TRUE(eventually([&] { return a->admission().counts().unproven == 64; }));
  for (int i = 0; i < kDials; ++i) {
    SCOPED_TRACE("dial " + std::to_string(i));
    NetHostConfig config = testing::loopback_config();
    config.membership = holding_net7();
    auto member = start_net_host(std::move(config));
    ASSERT_TRUE(member);
    quic::EndpointAddr to;
    to.node_id = net::endpoint_addr(a->endpoint()).node_id;
    to.add_direct(far.front(0));
    auto dialed = (*member)->dial(to);
    EXPECT_TRUE(dialed) << dialed.error().text;
  }
  // The flood held its places and kept coming all along, most of it refused.
  EXPECT_GE(flood.opened(), 64u);
  EXPECT_GT(flood.tried(), flood.opened());
}

}  // namespace
}  // namespace yav::nethost
