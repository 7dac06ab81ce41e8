// Streams that peers open and no brain takes meet the node's caps however fast they come: per key,
// per source network, and for the node.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/endpoint.hpp"
#include "nethost/quic_net_host.hpp"
#include "nethost/tests/nethost_support.hpp"
#include "nethost/tests/udp_forwarder.hpp"
#include "proto/identity.hpp"

namespace yav::nethost {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FrameSink;

// An endpoint of its own with a fresh key that reaches the node through one lane of a forwarder,
// so from that lane's source address, and opens streams in bursts: each stream one byte and its
// end, all of a burst queued at once, so that they reach the node together. It counts the streams
// the node refused (its answer half reset).
class Burster {
 public:
  Burster(QuicNetHost& host, const quic::SocketAddr& through) {
    auto bound = rt_.block_on(net::bind_endpoint(
        identity_, {.kind = net::RelayChoice::Kind::Disabled}, true,
        std::vector<std::string>{std::string(net::kNetAlpn)}, {.mode = net::BindMode::Loopback}));
    EXPECT_TRUE(bound) << bound.error().display();
    if (!bound) return;
    endpoint_.emplace(std::move(*bound));
    quic::EndpointAddr to;
    to.node_id = net::endpoint_addr(host.endpoint()).node_id;
    to.add_direct(through);
    auto conn = rt_.block_on_for(net::dial_net(*endpoint_, std::move(to)), testing::kWaitBound);
    EXPECT_TRUE(conn && *conn);
    if (conn && *conn) conn_.emplace(std::move(**conn));
  }
  ~Burster() {
    if (conn_) conn_->close(0, "");
  }

  std::string id_hex() const { return proto::public_key_hex(proto::public_key(identity_)); }

  // Queues `count` streams at once and returns without waiting for them.
  void burst(int count) {
    sent_ += count;
    quic::spawn_task(rt_.executor(), send_burst(rt_.executor(), *conn_, count, refused_));
  }

  int sent() const { return sent_; }
  int refused() const { return refused_->load(); }

 private:
  static quic::Task<void> send_burst(quic::Executor ex, quic::Connection conn, int count,
                                     std::shared_ptr<std::atomic<int>> refused) {
    // Opened first, which sends nothing, then written one after another without a pause.
    std::vector<quic::BiStream> streams;
    for (int i = 0; i < count; ++i) {
      auto opened = co_await conn.open_bi();
      if (!opened) co_return;
      streams.push_back(std::move(*opened));
    }
    static constexpr std::uint8_t kOne = 1;
    for (auto& stream : streams) {
      if (!co_await stream.send.write_all(std::span(&kOne, 1))) co_return;
      if (!co_await stream.send.finish()) co_return;
    }
    for (auto& stream : streams) quic::spawn_task(ex, wait_answer(std::move(stream), refused));
  }

  // The node never answers a stream it took; one it refused has its answer half reset.
  static quic::Task<void> wait_answer(quic::BiStream stream,
                                      std::shared_ptr<std::atomic<int>> refused) {
    auto got = co_await stream.recv.read_chunk(1);
    if (!got) refused->fetch_add(1);
  }

  quic::Runtime rt_{1, "yav-burster"};
  proto::Identity identity_ = proto::generate_identity();
  std::optional<quic::Endpoint> endpoint_;
  std::optional<quic::Connection> conn_;
  int sent_ = 0;
  std::shared_ptr<std::atomic<int>> refused_ = std::make_shared<std::atomic<int>>(0);
};

std::size_t kept_of(QuicNetHost& host, const std::string& id_hex) {
  const auto listed = host.list_streams();
  return static_cast<std::size_t>(
      std::count_if(listed.begin(), listed.end(),
                    [&](const auto& info) { return info.remote_id_hex == id_hex; }));
}

// Every stream of the burster was either kept by the node or refused.
bool settled(QuicNetHost& host, const Burster& burster) {
  return kept_of(host, burster.id_hex()) + burster.refused() ==
         static_cast<std::size_t>(burster.sent());
}

// Caps small enough to reach: streams a key, and of the node (so half of it for a network).
constexpr std::uint64_t kPeerCap = 3;
constexpr std::uint64_t kNodeCap = 8;
constexpr std::uint64_t kNetworkCap = kNodeCap / 2;

std::unique_ptr<QuicNetHost> start_capped() {
  NetHostConfig config = testing::loopback_config(2s);
  config.streams.max_untaken_streams = kPeerCap;
  config.streams.max_node_untaken_streams = kNodeCap;
  auto host = start_net_host(std::move(config));
  EXPECT_TRUE(host) << host.error().text;
  return host ? std::move(*host) : nullptr;
}

// Four keys open many streams at the same moment, from four networks or from one: the node keeps
// no more than each key's cap, its network's half and its own, though the streams all arrive
// before any has ended. A fifth key, from a network of its own, finds the node full in the first
// case and its network's room in the second; once a brain takes the streams kept, their places
// are free again.
TEST(NetHostUntakenStreams, StreamsOpenedAtOnceMeetTheCapsOfKeyNetworkAndNode) {
  constexpr int kBurst = 20;
  const std::string fresh_source = "127.0.9.1";
  struct Row {
    const char* name;
    std::vector<std::string> sources;  // one key from each
    std::size_t kept;                  // of the four keys together
    std::size_t fresh_kept;            // of the fifth key
    // What the lines about the refusals say; "{fresh}" is the fifth key's id.
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {"four keys of four networks",
       {"127.0.1.1", "127.0.2.1", "127.0.3.1", "127.0.4.1"},
       kNodeCap,
       0,
       {"refusing new streams from peer {fresh} on conn 5: 8 streams of all peers wait for a "
        "subscriber"}},
      {"four keys of one network",
       {"127.0.5.1", "127.0.5.2", "127.0.5.3", "127.0.5.4"},
       kNetworkCap,
       kPeerCap,
       {": 4 streams of its network 127.0.5.0/24 wait for a subscriber",
        "refusing new streams from peer {fresh} on conn 5: 3 streams of it wait for a "
        "subscriber"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto a = start_capped();
    ASSERT_TRUE(a);
    std::vector<std::string> sources = row.sources;
    sources.push_back(fresh_source);
    testing::UdpForwarder forwarder(testing::v4_of(*a), sources);
    std::vector<std::unique_ptr<Burster>> keys;
    for (std::size_t i = 0; i < row.sources.size(); ++i) {
      keys.push_back(std::make_unique<Burster>(*a, forwarder.front(i)));
    }
    // Registered, so the fifth key's connection is the fifth.
    ASSERT_TRUE(eventually([&] { return a->conn_count() == row.sources.size(); }));

    ::testing::internal::CaptureStderr();
    for (auto& key : keys) key->burst(kBurst);
    const bool all_settled = eventually([&] {
      return std::all_of(keys.begin(), keys.end(),
                         [&](const auto& key) { return settled(*a, *key); });
    });
    Burster fresh(*a, forwarder.front(row.sources.size()));
    fresh.burst(kBurst);
    const bool fresh_settled = eventually([&] { return settled(*a, fresh); });
    const std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(all_settled && fresh_settled);

    std::size_t kept = 0;
    for (const auto& key : keys) {
      EXPECT_LE(kept_of(*a, key->id_hex()), kPeerCap);
      kept += kept_of(*a, key->id_hex());
    }
    EXPECT_EQ(kept, row.kept);
    EXPECT_EQ(kept_of(*a, fresh.id_hex()), row.fresh_kept);
    for (std::string line : row.lines) {
      if (const auto at = line.find("{fresh}"); at != std::string::npos) {
        line.replace(at, 7, fresh.id_hex());
      }
      EXPECT_NE(lines.find(line), std::string::npos) << line << "\nnot in:\n" << lines;
    }

    FrameSink taker;
    for (const auto& info : a->list_streams()) {
      ASSERT_TRUE(a->subscribe_stream(info.stream_id, taker.writer, 0));
    }
    fresh.burst(kBurst);
    ASSERT_TRUE(eventually([&] { return settled(*a, fresh); }));
    EXPECT_EQ(kept_of(*a, fresh.id_hex()), row.fresh_kept + kPeerCap);
  }
}

// The connections this node dialed count in their remote address's network, as those it accepted
// count in their source's: two peers A dialed on 127.0.0.1 hold its half between them.
TEST(NetHostUntakenStreams, ThePeersANodeDialedShareTheirNetworksHalf) {
  auto a = start_capped();
  ASSERT_TRUE(a);
  std::unique_ptr<QuicNetHost> peers[] = {testing::start_host(2s), testing::start_host(2s)};
  std::size_t kept = 0;
  ::testing::internal::CaptureStderr();
  for (auto& peer : peers) {
    ASSERT_TRUE(peer);
    ASSERT_TRUE(a->dial(net::endpoint_addr(peer->endpoint())));
    ASSERT_TRUE(eventually([&] { return peer->conn_count() == 1; }));
    std::vector<std::uint64_t> sent;
    for (std::uint64_t i = 0; i < kPeerCap; ++i) {
      auto stream_id = peer->open_stream(1);
      ASSERT_TRUE(stream_id) << stream_id.error().text;
      ASSERT_TRUE(peer->send_on_stream(*stream_id, std::vector<std::uint8_t>{1}, true));
      sent.push_back(*stream_id);
    }
    // Each stream is kept by A or hears its refusal.
    const auto answered = [&] {
      std::size_t refused = 0;
      for (const auto& info : peer->list_streams()) refused += info.finished ? 1 : 0;
      return kept_of(*a, peer->node_id_hex()) + refused == sent.size();
    };
    ASSERT_TRUE(eventually(answered));
    kept += kept_of(*a, peer->node_id_hex());
  }
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(kept, kNetworkCap);
  EXPECT_EQ(kept_of(*a, peers[1]->node_id_hex()), kNetworkCap - kPeerCap);
  EXPECT_NE(lines.find("refusing new streams from peer " + peers[1]->node_id_hex() +
                       " on conn 2: 4 streams of its network 127.0.0.0/24 wait for a subscriber"),
            std::string::npos)
      << lines;
}

}  // namespace
}  // namespace yav::nethost
