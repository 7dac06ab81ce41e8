// A node dials another whose runtime workers are all blocked (a long wait on each, as a store
// lock held elsewhere does), so nothing answers its attempts until they are let go: its dial runs
// out of its bound, or lands late, and the dialer goes away at each point of that road. Whatever
// happens, the dialer answers and goes away cleanly; run under the sanitizers in a loop, this is
// where lifetimes of an abandoned dial, its close and the endpoint's end meet.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mesh/membership.hpp"
#include "net/endpoint.hpp"
#include "nethost/conn_admission.hpp"
#include "nethost/quic_net_host.hpp"
#include "nethost/tests/nethost_support.hpp"

namespace yav::nethost {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Holds one worker of a runtime until `go_on` is ready (or the wait bound passes).
quic::Task<void> hold_worker(std::shared_ptr<std::atomic<int>> entered,
                             std::shared_future<void> go_on) {
  ++*entered;
  (void)go_on.wait_for(testing::kWaitBound);
  co_return;
}

// Blocks every worker of a net host's runtime until let go.
class BlockedWorkers {
 public:
  BlockedWorkers(QuicNetHost& host, int workers) {
    for (int i = 0; i < workers; ++i) host.runtime().spawn(hold_worker(entered_, go_on_));
    EXPECT_TRUE(eventually([&] { return *entered_ == workers; }));
  }
  ~BlockedWorkers() { let_go(); }
  void let_go() {
    if (!released_.exchange(true)) release_.set_value();
  }

 private:
  std::shared_ptr<std::atomic<int>> entered_ = std::make_shared<std::atomic<int>>(0);
  std::promise<void> release_;
  std::shared_future<void> go_on_ = release_.get_future().share();
  std::atomic<bool> released_{false};
};

mesh::MembershipSource holding_net7() {
  return mesh::MembershipSource([] {
    return mesh::MembershipSnapshot{{"net7", std::vector<std::uint8_t>(20, 7), 1, std::nullopt}};
  });
}

std::unique_ptr<QuicNetHost> start(std::chrono::milliseconds bound, bool member,
                                   std::uint64_t max_unproven = kMaxUnprovenConns) {
  NetHostConfig config = testing::loopback_config(bound);
  if (member) config.membership = holding_net7();
  config.conns.max_unproven = max_unproven;
  auto host = start_net_host(std::move(config));
  EXPECT_TRUE(host) << host.error().text;
  return host ? std::move(*host) : nullptr;
}

// When the blocked node is let go, and when the dialer goes, relative to its dial.
enum class Release { after_dialer_gone, after_dial_failed, during_dial, as_bound_runs_out };
enum class Leave { at_once, once_answered };

TEST(NetHostBlockedPeer, ADialerWhoseBoundRunsOutAgainstABlockedNodeGoesAwayCleanly) {
  const struct {
    const char* what;
    bool members;
    std::chrono::milliseconds bound;
    Release release;
    Leave leave;
  } rows[] = {
      {"dialer gone before the node wakes", false, 200ms, Release::after_dialer_gone,
       Leave::at_once},
      {"node wakes to an abandoned dial, dialer leaves at once", false, 200ms,
       Release::after_dial_failed, Leave::at_once},
      {"node wakes to an abandoned dial and answers it", false, 200ms, Release::after_dial_failed,
       Leave::once_answered},
      {"members: node wakes to an abandoned dial, dialer leaves at once", true, 200ms,
       Release::after_dial_failed, Leave::at_once},
      {"members: node wakes to an abandoned dial and answers it", true, 200ms,
       Release::after_dial_failed, Leave::once_answered},
      {"node wakes while the dial runs, dialer leaves at once", false, 2000ms, Release::during_dial,
       Leave::at_once},
      {"members: node wakes while the dial runs, dialer leaves at once", true, 2000ms,
       Release::during_dial, Leave::at_once},
      // Both of the dial's attempts wait at the node when it wakes and the bound runs out at
      // once: the dial lands or is given up, wherever the cancel meets it.
      {"node wakes as the bound runs out", false, kQuicOpBound, Release::as_bound_runs_out,
       Leave::at_once},
      {"members: node wakes as the bound runs out", true, kQuicOpBound, Release::as_bound_runs_out,
       Leave::at_once},
      {"members: node wakes as the bound runs out, and answers", true, kQuicOpBound,
       Release::as_bound_runs_out, Leave::once_answered},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testing::StandingClock clock;  // outlives the runtime it is set on
    auto a = start(kQuicOpBound, row.members);
    auto b = start(row.bound, row.members);
    ASSERT_TRUE(a && b);
    if (row.release == Release::as_bound_runs_out) b->runtime().set_bound_clock(clock.clock());
    const auto to = net::endpoint_addr(a->endpoint());
    auto blocked = std::make_unique<BlockedWorkers>(*a, 2);

    std::optional<base::IoResult<DialedConn>> dialed;
    std::thread dialer([&] { dialed = b->dial(to); });
    if (row.release == Release::during_dial) {
      // The dial's first packets are queued at the blocked node before it wakes.
      ASSERT_TRUE(eventually([&] { return b->endpoint().live_connections() > 0; }));
      blocked->let_go();
    }
    if (row.release == Release::as_bound_runs_out) {
      ASSERT_TRUE(eventually([&] { return b->endpoint().live_connections() == 2; }));
      blocked->let_go();
      clock.move_past_bounds();
    }
    dialer.join();
    ASSERT_TRUE(dialed);
    if (row.release == Release::during_dial) {
      // Woken within the bound, the node answers: the dial lands, however late.
      EXPECT_TRUE(*dialed) << (*dialed).error().text;
    } else if (row.release == Release::as_bound_runs_out) {
      if (!*dialed) {
        EXPECT_EQ(dialed->error().text, quic_op_bound_text(row.bound));
      }
      EXPECT_EQ(b->conn_count(), *dialed ? 1u : 0u);
    } else {
      ASSERT_FALSE(*dialed);
      EXPECT_EQ(dialed->error().text, quic_op_bound_text(row.bound));
      EXPECT_EQ(b->conn_count(), 0u);
    }
    if (row.release == Release::after_dial_failed) blocked->let_go();
    // The node that was dialed goes on: it serves a newcomer, whose first packets it reads after
    // every one of the dialer's.
    auto c = start(kQuicOpBound, row.members);
    ASSERT_TRUE(c);
    const auto serve_newcomer = [&] {
      auto next = c->dial(to);
      EXPECT_TRUE(next) << next.error().text;
    };
    if (row.leave == Leave::once_answered) serve_newcomer();
    b.reset();
    blocked.reset();
    if (row.leave == Leave::at_once) serve_newcomer();
  }
}

TEST(NetHostBlockedPeer, DialsRetriedWhileTheNodeIsBlockedEndCleanlyOnceItWakes) {
  // As a node's own retry loop does: each dial runs out of its bound against the blocked node,
  // whose socket keeps every attempt's packets; woken, it takes them all up at once, those the
  // dialer gave up with the one it still makes. With one place for a connection not yet proven,
  // every attempt must prove its address and each one taken closes the one before.
  const struct {
    const char* what;
    bool members;
    std::uint64_t max_unproven;
  } rows[] = {
      {"no membership", false, kMaxUnprovenConns},
      {"members", true, kMaxUnprovenConns},
      {"members, one place not yet proven", true, 1},
  };
  constexpr int kTriesWhileBlocked = 3;
  constexpr int kMostTries = 50;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto a = start(kQuicOpBound, row.members, row.max_unproven);
    auto b = start(150ms, row.members);
    ASSERT_TRUE(a && b);
    const auto to = net::endpoint_addr(a->endpoint());
    BlockedWorkers blocked(*a, 2);
    for (int i = 0; i < kTriesWhileBlocked; ++i) {
      auto dialed = b->dial(to);
      ASSERT_FALSE(dialed);
      EXPECT_EQ(dialed.error().text, quic_op_bound_text(150ms));
    }
    blocked.let_go();
    base::IoResult<DialedConn> dialed = base::io_fail(base::IoErrorKind::other, "not dialed");
    for (int i = 0; i < kMostTries && !dialed; ++i) dialed = b->dial(to);
    ASSERT_TRUE(dialed) << dialed.error().text;
    EXPECT_EQ(dialed->remote_id_hex, a->node_id_hex());
    b.reset();
    auto c = start(kQuicOpBound, row.members);
    ASSERT_TRUE(c);
    auto next = c->dial(to);
    EXPECT_TRUE(next) << next.error().text;
  }
}

}  // namespace
}  // namespace yav::nethost
