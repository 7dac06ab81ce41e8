// First packets sent in other addresses' names meet a node that, once half its places for
// connections not yet proven are held, asks every newcomer to prove its address first: they then
// hold nothing, and a real peer gets in through one more round trip.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mesh/membership.hpp"
#include "net/endpoint.hpp"
#include "nethost/conn_admission.hpp"
#include "nethost/quic_net_host.hpp"
#include "nethost/tests/first_packets.hpp"
#include "nethost/tests/nethost_support.hpp"
#include "nethost/tests/udp_forwarder.hpp"

namespace yav::nethost {
namespace {

using namespace std::chrono_literals;
using testing::Datagram;
using testing::eventually;
using testing::scid_of;
using testing::Spoofer;
using testing::v4_of;

mesh::MembershipSnapshot net7() {
  return mesh::MembershipSnapshot{{"net7", std::vector<std::uint8_t>(20, 7), 1, std::nullopt}};
}

// A node that holds net7, with `max_unproven` places for connections not yet proven; a silent
// connection stays in its proof for as long as the test needs.
std::unique_ptr<QuicNetHost> start_member(std::uint64_t max_unproven) {
  NetHostConfig config = testing::loopback_config();
  config.conns = {.max_conns = 64, .max_per_address = 64, .max_unproven = max_unproven};
  config.membership = mesh::MembershipSource(net7);
  config.seed_proof_bound = testing::kWaitBound;
  auto host = start_net_host(std::move(config));
  EXPECT_TRUE(host) << host.error().text;
  return host ? std::move(*host) : nullptr;
}

// A member whose first dial stops at the start of its proof until the test lets it go on: its
// connection is then held at the other node, in its proof, for as long as the test needs.
class HeldMember {
 public:
  HeldMember() {
    NetHostConfig config = testing::loopback_config();
    config.membership = mesh::MembershipSource([this] {
      if (!first_.exchange(false)) return net7();
      entered_.set_value();
      (void)go_on_.wait_for(testing::kWaitBound);
      return net7();
    });
    auto host = start_net_host(std::move(config));
    EXPECT_TRUE(host) << host.error().text;
    if (host) host_ = std::move(*host);
  }
  ~HeldMember() {
    let_go();
    if (dialer_.joinable()) dialer_.join();
  }

  QuicNetHost& host() { return *host_; }

  // Dials `to` on a thread of its own; true once the dial has reached its proof.
  bool begin_dial(QuicNetHost& to) {
    dialer_ = std::thread(
        [this, addr = net::endpoint_addr(to.endpoint())] { dialed_ = host_->dial(addr); });
    return entered_.get_future().wait_for(testing::kWaitBound) == std::future_status::ready;
  }

  // Lets the proof go on and waits for the dial's outcome.
  base::IoResult<DialedConn> finish_dial() {
    let_go();
    dialer_.join();
    return dialed_;
  }

 private:
  void let_go() {
    if (!released_.exchange(true)) release_.set_value();
  }

  std::unique_ptr<QuicNetHost> host_;
  std::atomic<bool> first_{true};
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> go_on_ = release_.get_future().share();
  std::atomic<bool> released_{false};
  std::thread dialer_;
  base::IoResult<DialedConn> dialed_ = base::io_fail(base::IoErrorKind::other, "not dialed");
};

TEST(NetHostAddressProof, FirstPacketsInOtherAddressesNamesDoNotCloseAMemberInItsProof) {
  auto a = start_member(4);
  ASSERT_TRUE(a);
  HeldMember member;
  ASSERT_TRUE(member.begin_dial(*a));
  EXPECT_EQ(a->admission().counts().unproven, 1u);

  // Eight first packets from two addresses, each answered before the next is sent. The first
  // takes a place; from then on half the places are held, and the rest are asked for a proof
  // that their senders never see.
  const auto packets = testing::first_packets(8);
  Spoofer spoofer(v4_of(*a), {"127.0.0.2", "127.0.0.3"});
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("first packet " + std::to_string(i));
    spoofer.send(i % 2, packets[i]);
    ASSERT_TRUE(spoofer.wait_answered({scid_of(packets[i])}));
  }
  EXPECT_EQ(spoofer.retries(), 7u);
  EXPECT_EQ(a->admission().counts().unproven, 2u);

  auto dialed = member.finish_dial();
  ASSERT_TRUE(dialed) << dialed.error().text;
  EXPECT_EQ(dialed->remote_id_hex, a->node_id_hex());
  EXPECT_TRUE(eventually([&] { return a->conn_count() == 1; }));
}

TEST(NetHostAddressProof, ABurstOfFirstPacketsHoldsNoMoreThanHalfThePlacesNotYetProven) {
  // All at once: they reach the node before it has counted any of them.
  auto a = start_member(4);
  ASSERT_TRUE(a);
  const auto packets = testing::first_packets(16);
  Spoofer spoofer(v4_of(*a), {"127.0.0.2", "127.0.0.3"});
  std::set<std::string> scids;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    spoofer.send(i % 2, packets[i]);
    scids.insert(scid_of(packets[i]));
  }
  ASSERT_TRUE(spoofer.wait_answered(scids));
  EXPECT_EQ(spoofer.retries(), 14u);
  EXPECT_EQ(a->admission().counts().unproven, 2u);
}

TEST(NetHostAddressProof, ADialGoesThroughARetryOnlyWhileHalfThePlacesAreHeld) {
  const struct {
    const char* what;
    std::size_t held;  // places taken by first packets in other addresses' names
    std::size_t retries;
  } rows[] = {
      {"nothing held", 0, 0},
      {"one held, below half", 1, 0},
      {"half held", 2, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto a = start_member(4);
    NetHostConfig config = testing::loopback_config();
    config.membership = mesh::MembershipSource(net7);
    auto b = start_net_host(std::move(config));
    ASSERT_TRUE(a && b);
    const auto packets = testing::first_packets(row.held);
    Spoofer spoofer(v4_of(*a), {"127.0.0.2"});
    for (const auto& packet : packets) {
      spoofer.send(0, packet);
      ASSERT_TRUE(spoofer.wait_answered({scid_of(packet)}));
    }
    ASSERT_EQ(a->admission().counts().unproven, row.held);

    testing::UdpForwarder forwarder(v4_of(*a), {"127.0.0.4"});
    quic::EndpointAddr through;
    through.node_id = net::endpoint_addr(a->endpoint()).node_id;
    through.add_direct(forwarder.front(0));
    auto dialed = (*b)->dial(through);
    ASSERT_TRUE(dialed) << dialed.error().text;
    EXPECT_EQ(dialed->remote_id_hex, a->node_id_hex());
    EXPECT_EQ(forwarder.retries(), row.retries);
    EXPECT_TRUE(eventually([&] { return a->conn_count() == 1; }));

    // And straight to both of the node's addresses, 127.0.0.1 and [::1].
    auto direct = (*b)->dial(net::endpoint_addr(a->endpoint()));
    ASSERT_TRUE(direct) << direct.error().text;
    EXPECT_EQ(direct->remote_id_hex, a->node_id_hex());
  }
}

TEST(NetHostAddressProof, AMemberGetsInWhileFirstPacketsFloodInOtherAddressesNames) {
  auto a = start_member(4);
  NetHostConfig config = testing::loopback_config();
  config.membership = mesh::MembershipSource(net7);
  auto b = start_net_host(std::move(config));
  ASSERT_TRUE(a && b);
  const auto packets = testing::first_packets(1024);
  std::vector<std::string> sources;
  for (int i = 2; i < 18; ++i) sources.push_back("127.0.0." + std::to_string(i));
  Spoofer spoofer(v4_of(*a), sources);
  // Sixteen first packets a millisecond from sixteen addresses, until the dial is over.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> sent{0};
  std::thread flood([&] {
    const auto deadline = std::chrono::steady_clock::now() + testing::kWaitBound;
    std::size_t next = 0;
    while (!stop && std::chrono::steady_clock::now() < deadline) {
      for (std::size_t source = 0; source < spoofer.sources(); ++source, ++next) {
        spoofer.send(source, packets[next % packets.size()]);
      }
      sent += spoofer.sources();
      std::this_thread::sleep_for(1ms);  // the flood's pace, not a wait for anything
    }
  });
  // The flood is under way before the dial begins.
  ASSERT_TRUE(eventually([&] { return sent >= 1000; }));
  const auto started = std::chrono::steady_clock::now();
  auto dialed = (*b)->dial(net::endpoint_addr(a->endpoint()));
  const auto took = std::chrono::steady_clock::now() - started;
  stop = true;
  flood.join();
  ASSERT_TRUE(dialed) << dialed.error().text;
  EXPECT_EQ(dialed->remote_id_hex, a->node_id_hex());
  EXPECT_TRUE(eventually([&] { return a->conn_count() == 1; }));
  EXPECT_LE(a->admission().counts().unproven, 2u);
  std::printf(
      "dial through the flood: %lld ms, %zu first packets sent\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      sent.load());
}

}  // namespace
}  // namespace yav::nethost
