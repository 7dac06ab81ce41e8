// The admission of incoming connections without a network: the groups a source is counted in,
// which connection a full limit closes to make room, the idle close and the line that tells of
// them, on a clock the test moves.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nethost/conn_admission.hpp"

namespace yav::nethost {
namespace {

using namespace std::chrono_literals;

quic::SocketAddr at(std::string_view text) {
  auto parsed = quic::SocketAddr::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(quic::SocketAddr{});
}

TEST(ConnAdmissionPrefixes, AnAddressAndItsNetworkAsTheyAreCounted) {
  const struct {
    std::string_view from;
    std::string_view address;
    std::string_view network;
  } rows[] = {
      {"192.0.2.7:4433", "192.0.2.7/32", "192.0.2.0/24"},
      {"192.0.2.250:1", "192.0.2.250/32", "192.0.2.0/24"},
      {"[::ffff:192.0.2.7]:4433", "192.0.2.7/32", "192.0.2.0/24"},
      {"[2001:db8:1:2:3:4:5:6]:4433", "2001:db8:1:2::/64", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff:ffff:ffff:ffff]:1", "2001:db8:1:2::/64", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::1]:1", "2001:db8:1:3::/64", "2001:db8:1:3::/64"},
      {"[::1]:1", "::/64", "::/64"},
      {"[fe80::1]:1", "fe80::/64", "fe80::/64"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.from);
    const SourcePrefixes got = source_prefixes(at(row.from));
    EXPECT_EQ(got.address, row.address);
    EXPECT_EQ(got.network, row.network);
  }
}

// An admission on a clock the test moves, whose lines and closes the test reads.
struct Fixture {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<std::string> lines;
  std::vector<std::string> closed;  // "<name>: <reason>", in the order they were closed
  std::set<std::uint64_t> busy;
  std::shared_ptr<ConnAdmission> admission;

  explicit Fixture(ConnLimits limits) {
    admission = std::make_shared<ConnAdmission>(
        limits, [this] { return now; },
        [this](std::string_view line) { lines.emplace_back(line); });
    admission->set_busy_conns([this] { return busy; });
  }

  // Admits a connection from `from`, named `name`, that may be closed to make room.
  std::expected<ConnTicket, std::string_view> open(std::string name, std::string_view from) {
    auto ticket = admission->admit(at(from));
    if (ticket) {
      ticket->closable([this, name](std::string_view reason) {
        closed.push_back(name + ": " + std::string(reason));
      });
    }
    return ticket;
  }
};

TEST(ConnAdmission, AFullLimitClosesTheConnectionIdleLongestThatCarriesNoStream) {
  Fixture f({.max_conns = 4, .max_per_address = 2, .max_per_prefix = 3, .max_unproven = 4});
  auto first = f.open("first", "192.0.2.1:1");
  f.now += 1s;
  auto second = f.open("second", "192.0.2.1:2");
  f.now += 1s;
  // The third from the address takes the place of the one that waited longest.
  auto third = f.open("third", "192.0.2.1:3");
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(f.closed, (std::vector<std::string>{"first: too many connections from this address"}));
  f.now += 1s;
  // Another address of the same /24 meets the network's limit: the oldest of the network goes.
  auto fourth = f.open("fourth", "192.0.2.2:1");
  f.now += 1s;
  auto fifth = f.open("fifth", "192.0.2.3:1");
  ASSERT_TRUE(fourth && fifth);
  EXPECT_EQ(f.closed, (std::vector<std::string>{"first: too many connections from this address",
                                                "second: too many connections from this network"}));
  EXPECT_EQ(f.admission->counts().conns, 3u);
  // A stranger's close gives back nothing twice: the place was given back when it was closed.
  first = ConnTicket();
  second = ConnTicket();
  EXPECT_EQ(f.admission->counts().conns, 3u);
  EXPECT_EQ(f.admission->counts().unproven, 3u);
}

TEST(ConnAdmission, TheLongestIdleGoesButNeverAMemberOrAConnectionWithAStream) {
  Fixture f({.max_conns = 5, .max_per_address = 8, .max_per_prefix = 8, .max_unproven = 5});
  auto idle = f.open("idle", "192.0.2.1:1");
  auto member = f.open("member", "192.0.2.1:2");
  auto busy = f.open("busy", "192.0.2.1:3");
  ASSERT_TRUE(idle && member && busy);
  idle->proven(1, false);
  member->proven(2, true);
  busy->proven(3, false);
  f.busy = {3};
  f.now += 1s;
  auto joiner = f.open("joiner", "198.51.100.1:1");
  auto not_closable = f.admission->admit(at("198.51.100.1:2"));
  ASSERT_TRUE(joiner && not_closable);
  f.now += 1s;
  // Still unproven, but younger than the registered one without a stream: that one goes.
  auto next = f.open("next", "198.51.100.1:3");
  ASSERT_TRUE(next);
  next->proven(4, true);
  EXPECT_EQ(f.closed, (std::vector<std::string>{"idle: too many connections"}));
  auto later = f.open("later", "198.51.100.1:4");
  ASSERT_TRUE(later);
  later->proven(5, true);
  EXPECT_EQ(f.closed, (std::vector<std::string>{"idle: too many connections",
                                                "joiner: too many connections"}));
  // Left are members, one carrying a stream and one not yet closable: nothing may go.
  auto refused = f.open("refused", "198.51.100.1:5");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRefusedTooMany);
  EXPECT_EQ(f.closed.size(), 2u);
}

TEST(ConnAdmission, ARegisteredConnectionWithoutAStreamIsClosedAtTheIdleBound) {
  Fixture f({.max_conns = 8, .idle_bound = 10s});
  auto quiet = f.open("quiet", "192.0.2.1:1");
  auto streaming = f.open("streaming", "192.0.2.1:2");
  auto member = f.open("member", "192.0.2.1:3");
  auto proving = f.open("proving", "192.0.2.1:4");
  ASSERT_TRUE(quiet && streaming && member && proving);
  quiet->proven(1, false);
  streaming->proven(2, false);
  member->proven(3, true);
  f.busy = {2};
  f.now += 9s;
  f.admission->sweep();
  EXPECT_TRUE(f.closed.empty());
  // The stream ends: the connection is idle from the last sweep that saw it.
  f.busy = {};
  f.now += 1s;
  f.admission->sweep();
  EXPECT_EQ(f.closed, (std::vector<std::string>{"quiet: idle without a stream"}));
  f.now += 8s;
  f.admission->sweep();
  EXPECT_EQ(f.closed.size(), 1u);
  f.now += 1s;
  f.admission->sweep();
  EXPECT_EQ(f.closed, (std::vector<std::string>{"quiet: idle without a stream",
                                                "streaming: idle without a stream"}));
  EXPECT_EQ(f.admission->counts().conns, 2u);
}

TEST(ConnAdmission, RefusalsAndClosesAreToldInAtMostOneLineAMinute) {
  Fixture f({.max_conns = 2, .max_per_address = 8, .max_per_prefix = 8, .max_unproven = 2});
  auto a = f.open("a", "192.0.2.1:1");
  auto b = f.open("b", "192.0.2.1:2");
  EXPECT_TRUE(f.lines.empty());
  auto c = f.open("c", "192.0.2.1:3");  // closes a
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(f.lines, (std::vector<std::string>{
                         "net host: incoming connections refused 0, closed 1 (too many "
                         "connections: closed 1); busiest sources: 192.0.2.0/24 1"}));
  // Within the minute: counted, not told. The two from 2001:db8:7:7::/64 are never made
  // closable, so the last newcomer finds nothing that may go.
  auto d = f.open("d", "198.51.100.9:1");                  // closes b
  auto e = f.admission->admit(at("[2001:db8:7:7::1]:1"));  // closes c
  auto g = f.admission->admit(at("[2001:db8:7:7::2]:1"));  // closes d
  auto refused = f.admission->admit(at("[2001:db8:7:7::3]:1"));
  ASSERT_TRUE(d && e && g);
  ASSERT_FALSE(refused);
  EXPECT_EQ(f.closed,
            (std::vector<std::string>{"a: too many connections", "b: too many connections",
                                      "c: too many connections", "d: too many connections"}));
  f.now += 59s;
  f.admission->sweep();
  EXPECT_EQ(f.lines.size(), 1u);
  f.now += 1s;
  f.admission->sweep();
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[1],
            "net host: incoming connections refused 1, closed 3 (too many connections: refused 1, "
            "closed 3); busiest sources: 2001:db8:7:7::/64 3, 198.51.100.0/24 1");
  f.now += 2min;
  f.admission->sweep();
  EXPECT_EQ(f.lines.size(), 2u);  // nothing more to tell
}

TEST(ConnAdmission, AddressProofIsWantedWhileHalfThePlacesNotYetProvenAreHeld) {
  const struct {
    std::uint64_t max_unproven;
    std::vector<bool> wanted;   // after each admit, from one held on
    bool wanted_with_one_left;  // once all but the last are proven
  } rows[] = {
      {4, {false, true, true, true}, false},
      {5, {false, false, true, true, true}, false},
      {2, {true, true}, true},
      {1, {true}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("max_unproven " + std::to_string(row.max_unproven));
    Fixture f({.max_unproven = row.max_unproven});
    EXPECT_FALSE(f.admission->wants_address_proof());
    std::vector<ConnTicket> held;
    for (std::size_t i = 0; i < row.wanted.size(); ++i) {
      auto ticket = f.open("c" + std::to_string(i), "192.0.2." + std::to_string(i + 1) + ":1");
      ASSERT_TRUE(ticket);
      held.push_back(std::move(*ticket));
      EXPECT_EQ(f.admission->wants_address_proof(), row.wanted[i]) << i + 1 << " held";
    }
    // Proven or gone, a connection no longer counts.
    for (std::size_t i = 0; i + 1 < held.size(); ++i) held[i].proven(i + 1, false);
    EXPECT_EQ(f.admission->wants_address_proof(), row.wanted_with_one_left);
    held.clear();
    EXPECT_FALSE(f.admission->wants_address_proof());
  }
}

}  // namespace
}  // namespace yav::nethost
