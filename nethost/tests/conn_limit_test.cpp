// Strangers that open silent "yav-core/net/0" connections meet the limits on incoming
// connections, and what they held is given back once they close.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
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
  // of it; the stream is kept open.
  void send_a_byte() {
    auto stream = rt_.block_on_for(
        [](quic::Connection conn) -> quic::Task<std::optional<quic::BiStream>> {
          auto opened = co_await conn.open_bi();
          if (!opened) co_return std::nullopt;
          const std::uint8_t one = 1;
          if (!co_await opened->send.write_all(std::span(&one, 1))) co_return std::nullopt;
          co_return std::move(*opened);
        }(conns_.back()),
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

TEST(NetHostConnLimits, AFullCapClosesTheStrangersConnectionIdleLongestToMakeRoom) {
  // All from loopback: 127.0.0.1 and ::1 are two source addresses.
  auto a = start_limited({.max_conns = 5, .max_per_address = 3, .max_unproven = 64});
  auto b = testing::start_host();
  ASSERT_TRUE(a && b);
  Stranger stranger;
  const struct {
    const char* what;
    bool v6;
    int closes;  // which of the stranger's earlier connections the node closes for it, or -1
    std::string_view reason;
  } rows[] = {
      {"first from 127.0.0.1", false, -1, {}},
      {"second from 127.0.0.1", false, -1, {}},
      {"third from 127.0.0.1", false, -1, {}},
      {"fourth from 127.0.0.1", false, 0, kRefusedTooManyFromAddress},
      {"first from ::1", true, -1, {}},
      {"second from ::1", true, -1, {}},
      {"third from ::1, past the node's cap", true, 1, kRefusedTooMany},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto attempt = stranger.connect(*a, row.v6);
    EXPECT_TRUE(attempt) << attempt.error();
    // Registered before the next, so that their idle times begin in the order they came.
    ASSERT_TRUE(eventually([&] { return a->admission().counts().unproven == 0; }));
    if (row.closes >= 0) {
      EXPECT_EQ(stranger.closed_with(row.closes), row.reason);
    }
  }
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 5; }));
  EXPECT_EQ(a->admission().counts().conns, 5u);
  EXPECT_EQ(a->admission().counts().unproven, 0u);

  // A real peer gets in the same way while the stranger holds the node.
  auto dialed = b->dial(net::endpoint_addr(a->endpoint()));
  ASSERT_TRUE(dialed) << dialed.error().text;
  EXPECT_EQ(stranger.closed_with(2), kRefusedTooMany);

  // Once the stranger's are closed, the rows, the counts and the connections' state are gone
  // but the real peer's.
  stranger.close_all();
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 1; }));
  ASSERT_TRUE(eventually([&] { return a->admission().counts().conns == 1; }));
  EXPECT_EQ(a->admission().counts().addresses, 1u);
  ASSERT_TRUE(eventually([&] { return a->endpoint().live_connections() == 1; }));
}

TEST(NetHostConnLimits, WhenEveryHeldConnectionCarriesAStreamANewcomerIsRefused) {
  auto a = start_limited({.max_conns = 2, .max_per_address = 64, .max_unproven = 64});
  auto b = testing::start_host();
  ASSERT_TRUE(a && b);
  Stranger stranger;
  for (bool v6 : {false, true}) {
    ASSERT_TRUE(stranger.connect(*a, v6));
    stranger.send_a_byte();
  }
  ASSERT_TRUE(eventually([&] { return a->list_streams().size() == 2; }));

  auto turned_away = b->dial(net::endpoint_addr(a->endpoint()));
  ASSERT_FALSE(turned_away);
  EXPECT_TRUE(turned_away.error().text.starts_with("connect failed: ")) << turned_away.error().text;
  EXPECT_TRUE(turned_away.error().text.ends_with("(too many connections)"))
      << turned_away.error().text;
}

TEST(NetHostConnLimits, ConnectionsStillInTheirProofHaveALowerCap) {
  auto a = start_limited({.max_conns = 64, .max_per_address = 64, .max_unproven = 2},
                         mesh::MembershipSource([] { return mesh::MembershipSnapshot{}; }));
  ASSERT_TRUE(a);
  Stranger stranger;
  // The handshakes complete; the proofs never start. The third takes the first one's place.
  ASSERT_TRUE(stranger.connect(*a, false));
  ASSERT_TRUE(stranger.connect(*a, true));
  ASSERT_TRUE(stranger.connect(*a, false));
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
  auto a = start_limited({.idle_bound = 200ms});
  ASSERT_TRUE(a);
  FrameSink presence;
  a->subscribe_presence(presence.writer, 0);
  Stranger stranger;
  ASSERT_TRUE(stranger.connect(*a, false));
  EXPECT_EQ(stranger.closed_with(0), kClosedIdle);
  ASSERT_TRUE(presence.wait_for(2));
  EXPECT_EQ(presence.frames()[1].payload.at("kind"), "disconnected");
  ASSERT_TRUE(eventually([&] { return a->admission().counts().conns == 0; }));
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

TEST(NetHostConnLimits, AJoinerWhoseCeremonyHoldsTheGateIsNotClosedToMakeRoom) {
  // The node holds a subnet, so a Hello naming it starts a ceremony that waits on the joiner.
  if (std::getenv("YAV_HOME") == nullptr) GTEST_SKIP() << "needs YAV_HOME; run through ctest";
  store::SubnetStore subnets;
  ASSERT_TRUE(store::add_subnet(subnets, "lab", store::Seed{}, 1));
  ASSERT_TRUE(store::save_subnets(subnets));
  auto a = start_limited({.max_conns = 6, .max_per_address = 6, .max_unproven = 3});
  ASSERT_TRUE(a);
  Stranger joiner, stranger;
  ASSERT_TRUE(joiner.connect(*a, v4_of(*a), kPairAlpn));
  ASSERT_TRUE(joiner.begin_ceremony("lab"));
  // Beside the joiner, the first two fill the places not yet proven; the third needs room, and
  // the joiner, though it came first, is not the one that goes.
  for (int i = 0; i < 3; ++i) {
    auto opened = stranger.connect(*a, v4_of(*a), kPairAlpn);
    EXPECT_TRUE(opened) << opened.error();
  }
  EXPECT_EQ(stranger.closed_with(0), kRefusedTooManyUnproven);
  a.reset();
  std::filesystem::remove(store::subnet_path());
}

}  // namespace
}  // namespace yav::nethost
