// Two net hosts with membership sources, on loopback: the seed proof on dial and accept.

#include <gtest/gtest.h>

#include <array>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "mesh/membership.hpp"
#include "net/endpoint.hpp"
#include "nethost/net_shared.hpp"
#include "nethost/quic_net_host.hpp"
#include "nethost/tests/nethost_support.hpp"
#include "nethost/tests/udp_forwarder.hpp"
#include "proto/identity.hpp"
#include "quic/endpoint.hpp"

namespace yav::nethost {
namespace {

using namespace std::chrono_literals;
using base::IoErrorKind;
using testing::FrameSink;

mesh::SubnetMembership subnet(std::string name, std::uint8_t seed) {
  return mesh::SubnetMembership{std::move(name), std::vector<std::uint8_t>(20, seed), 1,
                                std::nullopt};
}

std::unique_ptr<QuicNetHost> start_member(
    std::optional<mesh::MembershipSource> membership,
    std::chrono::milliseconds proof_bound = mesh::kAcceptorProofBound,
    std::chrono::milliseconds exchange_bound = mesh::kExchangeBound) {
  NetHostConfig config = testing::loopback_config();
  config.membership = std::move(membership);
  config.seed_proof_bound = proof_bound;
  config.exchange_bound = exchange_bound;
  auto host = start_net_host(std::move(config));
  EXPECT_TRUE(host) << host.error().text;
  return host ? std::move(*host) : nullptr;
}

mesh::MembershipSource holding(mesh::MembershipSnapshot snapshot) {
  return mesh::MembershipSource([snapshot] { return snapshot; });
}

std::set<std::string> proven_at(QuicNetHost& host, std::uint64_t conn_id) {
  auto conns = host.shared().conns.lock();
  auto row = conns->find(conn_id);
  return row == conns->end() ? std::set<std::string>{"<no row>"} : row->second.proven_subnets;
}

base::Json connected(std::uint64_t seq, std::uint64_t conn_id, const std::string& remote) {
  return base::Json{
      {"seq", seq}, {"kind", "connected"}, {"conn_id", conn_id}, {"remote_id_hex", remote}};
}

// B dials A, and both register the connection with {"net7"} proven: B at the dial's answer, A in
// its first presence event, which `a_presence` waits for.
void expect_dial_proves_net7(QuicNetHost& a, QuicNetHost& b, FrameSink& a_presence) {
  auto dialed = b.dial(net::endpoint_addr(a.endpoint()));
  ASSERT_TRUE(dialed) << dialed.error().text;
  EXPECT_EQ(proven_at(b, dialed->conn_id), (std::set<std::string>{"net7"}));
  ASSERT_TRUE(a_presence.wait_for(1));
  EXPECT_EQ(a_presence.frames()[0].payload, connected(0, 1, b.node_id_hex()));
  EXPECT_EQ(proven_at(a, 1), (std::set<std::string>{"net7"}));
}

TEST(NetHostMembership, ASharedSubnetRegistersWithTheProvenSetOnBothSides) {
  auto a = start_member(holding({subnet("net7", 7), subnet("only-a", 1)}));
  auto b = start_member(holding({subnet("only-b", 2), subnet("net7", 7)}));
  ASSERT_TRUE(a && b);
  FrameSink a_presence;
  a->subscribe_presence(a_presence.writer, 0);

  expect_dial_proves_net7(*a, *b, a_presence);
}

TEST(NetHostMembership, WithoutASharedSubnetTheDialFailsAndNeitherSideKeepsARow) {
  auto a = start_member(holding({subnet("a", 1)}));
  // B holds another subnet, until the test lets it join A's.
  std::atomic<bool> joined{false};
  auto b = start_member(mesh::MembershipSource([&joined] {
    return joined ? mesh::MembershipSnapshot{subnet("a", 1)}
                  : mesh::MembershipSnapshot{subnet("b", 2)};
  }));
  ASSERT_TRUE(a && b);
  FrameSink a_presence, b_presence;
  a->subscribe_presence(a_presence.writer, 0);
  b->subscribe_presence(b_presence.writer, 0);

  auto refused = b->dial(net::endpoint_addr(a->endpoint()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (base::IoError{IoErrorKind::other, "seed-proof failed: peer is not a subnet member"}));
  EXPECT_EQ(b->conn_count(), 0u);

  // The next connection is the first either side registers: the refused one took no id and
  // raised no event on either side.
  joined = true;
  auto dialed = b->dial(net::endpoint_addr(a->endpoint()));
  ASSERT_TRUE(dialed) << dialed.error().text;
  EXPECT_EQ(dialed->conn_id, 1u);
  ASSERT_TRUE(a_presence.wait_for(1));
  ASSERT_TRUE(b_presence.wait_for(1));
  EXPECT_EQ(a_presence.frames()[0].payload, connected(0, 1, b->node_id_hex()));
  EXPECT_EQ(b_presence.frames()[0].payload, connected(0, 1, a->node_id_hex()));
  EXPECT_EQ(a->conn_count(), 1u);
}

// What a dialed node does with each connection attempt, as the test's node plays it.
enum class Answer {
  Refuse,            // its endpoint refuses the attempt with the reason
  CloseDuringProof,  // the dialer's Names read, then the connection closed with code 0 and the
                     // reason, as a node's admission closes one to make room
};

// A node that answers every "yav-core/net/0" attempt as `how`, on a runtime of its own.
class ScriptedNode {
 public:
  ScriptedNode(Answer how, std::string reason) {
    quic::EndpointConfig config;
    config.secret_key = proto::secret_key_bytes(proto::generate_identity());
    config.alpns = {std::string(net::kNetAlpn)};
    config.bind = {.mode = quic::BindMode::Loopback};
    config.relay = {.kind = quic::RelayChoice::Kind::Disabled};
    config.transport = net::transport_config();
    auto bound = quic::Endpoint::bind(rt_.executor(), std::move(config));
    EXPECT_TRUE(bound) << bound.error();
    endpoint_ = std::move(*bound);
    rt_.spawn(serve(*endpoint_, how, std::move(reason)));
  }
  ~ScriptedNode() { endpoint_->close(); }

  quic::EndpointAddr addr() const { return endpoint_->addr(); }
  // "127.0.0.1:<port>" or "[::1]:<port>".
  std::string address(bool v6) const {
    for (const auto& at : addr().direct_addresses)
      if (at.v6 == v6) return (v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(at.port);
    return "<none>";
  }

 private:
  static quic::Task<void> answer(quic::Incoming incoming, Answer how, std::string reason) {
    if (how == Answer::Refuse) {
      incoming.refuse(reason);
      co_return;
    }
    auto conn = co_await incoming.accept();
    if (!conn) co_return;
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return;
    std::array<std::uint8_t, 4> length{};
    if (!co_await stream->recv.read_exact(length)) co_return;
    conn->close(0, reason);
    (void)co_await quic::with_timeout(conn->closed(), testing::kWaitBound);
  }
  static quic::Task<void> serve(quic::Endpoint endpoint, Answer how, std::string reason) {
    while (auto incoming = co_await endpoint.accept()) {
      quic::spawn_task(co_await asio::this_coro::executor,
                       answer(std::move(*incoming), how, reason));
    }
  }

  quic::Runtime rt_{1, "yav-scripted-node"};
  std::optional<quic::Endpoint> endpoint_;
};

TEST(NetHostMembership, ADialToldWhatTheDialedNodeSaidPrintableAndTrue) {
  struct Row {
    std::string name;
    Answer how;
    std::string reason;
    // The text, with {v4} and {v6} for the node's addresses.
    std::string text;
  };
  const Row rows[] = {
      {"closed for room during the proof", Answer::CloseDuringProof,
       "too many connections not yet proven",
       "seed-proof failed: connection closed by peer: too many connections not yet proven"},
      {"closed without a reason", Answer::CloseDuringProof, "",
       "seed-proof failed: connection closed by peer"},
      {"a close reason cannot forge a line", Answer::CloseDuringProof,
       "room (members only)\n\u202eMACHINE_REKEYED:",
       "seed-proof failed: connection closed by peer: room (members only)\\n\\u{202e}"
       "MACHINE_REKEYED:"},
      {"a refusal cannot forge a line", Answer::Refuse, "busy\r\n\u200fok",
       "connect failed: {v4}: aborted by peer: transport error 2 (busy\\r\\n\\u{200f}ok); "
       "{v6}: aborted by peer: transport error 2 (busy\\r\\n\\u{200f}ok)"},
  };
  auto b = start_member(holding({subnet("net7", 7)}));
  ASSERT_TRUE(b);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedNode a(row.how, row.reason);
    std::string text = row.text;
    for (const auto& [mark, v6] : {std::pair{"{v4}", false}, std::pair{"{v6}", true}}) {
      if (auto at = text.find(mark); at != std::string::npos) text.replace(at, 4, a.address(v6));
    }
    auto dialed = b->dial(a.addr());
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error().kind, IoErrorKind::other);
    EXPECT_EQ(dialed.error().text, text);
    EXPECT_EQ(b->conn_count(), 0u);
  }
}

TEST(NetHostMembership, AnAcceptorDropsAPeerThatNeverProvesAtItsBound) {
  // B has no membership source, so it opens no proof stream: A waits for one until its bound.
  auto a = start_member(holding({subnet("net7", 7)}), 300ms);
  auto b = start_member(std::nullopt);
  ASSERT_TRUE(a && b);
  FrameSink a_presence, b_presence;
  a->subscribe_presence(a_presence.writer, 0);
  b->subscribe_presence(b_presence.writer, 0);

  auto dialed = b->dial(net::endpoint_addr(a->endpoint()));
  ASSERT_TRUE(dialed) << dialed.error().text;
  EXPECT_EQ(proven_at(*b, dialed->conn_id), std::set<std::string>{});
  // A lets the connection go; B sees it close.
  ASSERT_TRUE(b_presence.wait_for(2));
  EXPECT_EQ(b_presence.frames()[1].payload.at("kind"), "disconnected");
  EXPECT_EQ(a->conn_count(), 0u);
  EXPECT_TRUE(a_presence.frames().empty());
}

// Hooks that offer one tombstone naming `who` for each proven subnet, after `before_offer` has
// returned, and count the rosters they are handed.
struct RosterHooks {
  std::atomic<int> rosters_sunk{0};
  std::function<void()> before_offer = [] {};

  mesh::SharedMeshHooks make(std::string who) {
    auto hooks = std::make_shared<mesh::MeshHooks>();
    hooks->roster_provider = [this, who](const std::set<std::string>& proven, const base::Json&) {
      before_offer();
      store::RosterStore roster;
      for (const auto& name : proven) roster.tombstones.push_back({who, name, "1"});
      return roster;
    };
    hooks->roster_sink = [this](store::RosterStore) { ++rosters_sunk; };
    hooks->peer_policy = [](std::string_view, std::string_view) { return mesh::PeerPolicy::Allow; };
    hooks->record_sink = [](std::string_view, std::span<const std::uint8_t>, std::uint64_t) {};
    return hooks;
  }
};

TEST(NetHostMembership, AProvenPeerIsNotDroppedForTheTimeItsHooksTake) {
  // B's roster provider returns only once A has dropped C, a peer that never proves and that
  // connected after B had proved: A's proof bound for B had run out by then, and A waits for B's
  // roster under the exchanges' own bound, not the proof's. The bound holds a handshake and a
  // proof on a loaded machine.
  constexpr auto kProofBound = 2s;
  auto a = start_member(holding({subnet("net7", 7)}), kProofBound);
  auto b = start_member(holding({subnet("net7", 7)}));
  auto c = start_member(std::nullopt);
  ASSERT_TRUE(a && b && c);
  FrameSink c_presence;
  c->subscribe_presence(c_presence.writer, 0);
  RosterHooks a_hooks, b_hooks;
  b_hooks.before_offer = [&] {
    // A blocking dial may not run on B's runtime, where the hook is called.
    std::thread([&] {
      auto dialed = c->dial(net::endpoint_addr(a->endpoint()));
      ASSERT_TRUE(dialed) << dialed.error().text;
      ASSERT_TRUE(c_presence.wait_for(2));
      EXPECT_EQ(c_presence.frames()[1].payload.at("kind"), "disconnected");
    }).join();
  };
  *a->mesh_hooks().lock() = a_hooks.make("a");
  *b->mesh_hooks().lock() = b_hooks.make("b");
  FrameSink a_presence;
  a->subscribe_presence(a_presence.writer, 0);

  expect_dial_proves_net7(*a, *b, a_presence);
  EXPECT_EQ(a_hooks.rosters_sunk.load(), 1);
  EXPECT_EQ(b_hooks.rosters_sunk.load(), 1);
}

TEST(NetHostMembership, AnExchangePastItsBoundIsCutAndThePeerStaysProven) {
  // B offers its roster only once A has registered B: A gets there only by cutting its exchange
  // off at the bound, and B by reading the end of A's abandoned stream.
  auto a = start_member(holding({subnet("net7", 7)}), mesh::kAcceptorProofBound, 300ms);
  auto b = start_member(holding({subnet("net7", 7)}));
  ASSERT_TRUE(a && b);
  FrameSink a_presence;
  a->subscribe_presence(a_presence.writer, 0);
  RosterHooks a_hooks, b_hooks;
  std::atomic<bool> a_registered_first{false};
  b_hooks.before_offer = [&] { a_registered_first = a_presence.wait_for(1); };
  *a->mesh_hooks().lock() = a_hooks.make("a");
  *b->mesh_hooks().lock() = b_hooks.make("b");

  auto dialed = b->dial(net::endpoint_addr(a->endpoint()));
  ASSERT_TRUE(dialed) << dialed.error().text;
  EXPECT_TRUE(a_registered_first.load());
  EXPECT_EQ(proven_at(*b, dialed->conn_id), (std::set<std::string>{"net7"}));
  EXPECT_EQ(a_presence.frames()[0].payload, connected(0, 1, b->node_id_hex()));
  EXPECT_EQ(proven_at(*a, 1), (std::set<std::string>{"net7"}));
  EXPECT_EQ(a_hooks.rosters_sunk.load(), 0);
  EXPECT_EQ(b_hooks.rosters_sunk.load(), 0);
}

TEST(NetHostMembership, APeerThatVanishesAfterItsProofsLeavesNoRowAndNoPlaceBehind) {
  // A waits for the peer's roster for longer than the peer's short idle time-out: the connection
  // ends in silence while A is still in its exchange, and only then is it registered.
  auto a = start_member(holding({subnet("net7", 7)}), testing::kWaitBound, 3s);
  ASSERT_TRUE(a);
  RosterHooks a_hooks;
  *a->mesh_hooks().lock() = a_hooks.make("a");
  FrameSink a_presence;
  a->subscribe_presence(a_presence.writer, 0);
  quic::SocketAddr a_v4;
  for (const auto& at : net::endpoint_addr(a->endpoint()).direct_addresses) {
    if (!at.v6) a_v4 = at;
  }
  testing::UdpForwarder forwarder(a_v4, {"127.0.0.2"});

  // The peer: its own endpoint with a one-second idle time-out, which A's connection takes on.
  quic::Runtime rt(1, "yav-vanishing");
  const proto::Identity identity = proto::generate_identity();
  quic::EndpointConfig config;
  config.secret_key = proto::secret_key_bytes(identity);
  config.alpns = {std::string(net::kNetAlpn)};
  config.bind = {.mode = quic::BindMode::Loopback};
  config.relay = {.kind = quic::RelayChoice::Kind::Disabled};
  ASSERT_TRUE(config.transport.set_max_idle_timeout(1s));
  auto peer = quic::Endpoint::bind(rt.executor(), std::move(config));
  ASSERT_TRUE(peer) << peer.error();
  quic::EndpointAddr to;
  to.node_id = net::endpoint_addr(a->endpoint()).node_id;
  to.add_direct(forwarder.front(0));
  auto conn = rt.block_on_for(net::dial_net(*peer, to), testing::kWaitBound);
  ASSERT_TRUE(conn && *conn);
  // Its proofs go through; the forwarder goes silent as the peer is about to offer its roster.
  RosterHooks peer_hooks;
  peer_hooks.before_offer = [&] { forwarder.go_silent(); };
  auto proved = rt.block_on_for(
      [](quic::Connection conn, mesh::ProofInput input) -> quic::Task<mesh::ProofResult> {
        mesh::QuicProofLink link(conn);
        co_return co_await mesh::run_seed_proof(link, mesh::ProofRole::dialer, std::move(input),
                                                mesh::kAcceptorProofBound, 1s);
      }(**conn, mesh::ProofInput{proto::public_key(identity).bytes(),
                                 {subnet("net7", 7)},
                                 peer_hooks.make("peer"),
                                 nullptr}),
      testing::kWaitBound);
  ASSERT_TRUE(proved && *proved);

  // A registered the connection once it was gone, and lets go of it all the same.
  ASSERT_TRUE(a_presence.wait_for(2));
  EXPECT_EQ(a_presence.frames()[0].payload,
            connected(0, 1, proto::public_key_hex(proto::public_key(identity))));
  EXPECT_EQ(a_presence.frames()[1].payload.at("kind"), "disconnected");
  EXPECT_EQ(a_presence.frames()[1].payload.at("conn_id"), 1u);
  EXPECT_EQ(a->conn_count(), 0u);
  ASSERT_TRUE(testing::eventually([&] { return a->admission().counts().conns == 0; }));
  EXPECT_EQ(a->admission().counts().unproven, 0u);
  EXPECT_EQ(a->admission().counts().addresses, 0u);
}

}  // namespace
}  // namespace yav::nethost
