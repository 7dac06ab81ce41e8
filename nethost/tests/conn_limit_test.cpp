// Strangers that open silent "yav-core/net/0" connections meet the limits on incoming
// connections, and what they held is given back once they close.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "mesh/membership.hpp"
#include "net/endpoint.hpp"
#include "nethost/conn_admission.hpp"
#include "nethost/quic_net_host.hpp"
#include "nethost/tests/nethost_support.hpp"
#include "proto/identity.hpp"

namespace yav::nethost {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// One endpoint of its own with a fresh key that opens connections and never says a word on them.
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
    auto conn = rt_.block_on_for(net::dial_net(*endpoint_, std::move(to)), testing::kWaitBound);
    if (!conn) return std::unexpected("no answer in time");
    if (!*conn) return std::unexpected(conn->error().display());
    conns_.push_back(std::move(**conn));
    return {};
  }

  void close_all() {
    for (const auto& conn : conns_) conn.close(0, "");
    conns_.clear();
  }

 private:
  quic::Runtime rt_{1, "yav-stranger"};
  proto::Identity identity_ = proto::generate_identity();
  std::optional<quic::Endpoint> endpoint_;
  std::vector<quic::Connection> conns_;
};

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

// Whether an attempt failed with the close reason `reason` of a refusal.
::testing::AssertionResult refused_with(const std::expected<void, std::string>& attempt,
                                        std::string_view reason) {
  if (attempt) return ::testing::AssertionFailure() << "the connection was taken";
  if (attempt.error().ends_with("(" + std::string(reason) + ")")) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << attempt.error();
}

TEST(NetHostConnLimits, StrangersMeetTheCapsAndARealPeerConnectsOnceTheirsAreClosed) {
  // All from loopback: 127.0.0.1 and ::1 are two source addresses.
  auto a = start_limited({.max_conns = 5, .max_per_address = 3, .max_unproven = 64});
  auto b = testing::start_host();
  ASSERT_TRUE(a && b);
  Stranger stranger;
  const struct {
    const char* what;
    bool v6;
    std::string_view refusal;  // empty: taken
  } rows[] = {
      {"first from 127.0.0.1", false, {}},
      {"second from 127.0.0.1", false, {}},
      {"third from 127.0.0.1", false, {}},
      {"fourth from 127.0.0.1", false, kRefusedTooManyFromAddress},
      {"first from ::1", true, {}},
      {"second from ::1", true, {}},
      {"third from ::1, past the node's cap", true, kRefusedTooMany},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto attempt = stranger.connect(*a, row.v6);
    if (row.refusal.empty()) {
      EXPECT_TRUE(attempt) << attempt.error();
    } else {
      EXPECT_TRUE(refused_with(attempt, row.refusal));
    }
  }
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 5; }));
  EXPECT_EQ(a->admission().counts().conns, 5u);
  EXPECT_EQ(a->admission().counts().unproven, 0u);

  // A real peer meets the same caps while the stranger holds the node.
  auto turned_away = b->dial(net::endpoint_addr(a->endpoint()));
  ASSERT_FALSE(turned_away);
  EXPECT_TRUE(turned_away.error().text.starts_with("connect failed: ")) << turned_away.error().text;
  EXPECT_TRUE(turned_away.error().text.ends_with("(too many connections)"))
      << turned_away.error().text;

  // Once the stranger's are closed, the rows, the counts and the connections' state are gone.
  stranger.close_all();
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 0; }));
  ASSERT_TRUE(eventually([&] { return a->admission().counts().conns == 0; }));
  EXPECT_EQ(a->admission().counts().addresses, 0u);
  ASSERT_TRUE(eventually([&] { return a->endpoint().live_connections() == 0; }));

  auto dialed = b->dial(net::endpoint_addr(a->endpoint()));
  ASSERT_TRUE(dialed) << dialed.error().text;
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 1; }));
}

TEST(NetHostConnLimits, ConnectionsStillInTheirProofHaveALowerCap) {
  auto a = start_limited({.max_conns = 64, .max_per_address = 64, .max_unproven = 2},
                         mesh::MembershipSource([] { return mesh::MembershipSnapshot{}; }));
  ASSERT_TRUE(a);
  Stranger stranger;
  // The handshakes complete; the proofs never start.
  ASSERT_TRUE(stranger.connect(*a, false));
  ASSERT_TRUE(stranger.connect(*a, true));
  EXPECT_TRUE(refused_with(stranger.connect(*a, false), kRefusedTooManyUnproven));
  EXPECT_EQ(a->conn_count(), 0u);
  EXPECT_EQ(a->admission().counts().unproven, 2u);

  // Closed, they give their places back.
  stranger.close_all();
  ASSERT_TRUE(eventually([&] { return a->admission().counts().conns == 0; }));
  EXPECT_EQ(a->admission().counts().unproven, 0u);
  ASSERT_TRUE(eventually([&] { return a->endpoint().live_connections() == 0; }));
  EXPECT_TRUE(stranger.connect(*a, false));
}

}  // namespace
}  // namespace yav::nethost
