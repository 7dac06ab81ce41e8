// The admission of incoming connections without a network: the groups a source is counted in,
// which connection a full limit closes to make room and when the newcomer is refused instead, the
// idle close and the line that tells of them, on a clock the test moves.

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

// Drives ConnAdmission through a fixture that supplies the clock, collects the log lines and
// records which connections were told to close. Each admitted connection is held by a ticket:
// marking the ticket as proven, in a ceremony or carrying a stream changes how the admission
// weighs it, and dropping the ticket gives its place back. Time moves when a test adds to the
// fixture's clock, and idle closes are then looked for by calling sweep(). The table tests fill a
// limit, let one more connection come and compare what was closed or refused with the row.
quic::SocketAddr at(std::string_view text) {
  auto parsed = quic::SocketAddr::parse(text);
  // A fatal assertion can't be used in a function that returns a value, so a bad address is
  // recorded as a failure and the caller goes on with a default address.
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
      {"[2001:db8:1:2:3:4:5:6]:4433", "2001:db8:1:2:3:4:5:6/128", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff:ffff:ffff:ffff]:1", "2001:db8:1:2:ffff:ffff:ffff:ffff/128",
       "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::1]:1", "2001:db8:1:3::1/128", "2001:db8:1:3::/64"},
      {"[::1]:1", "::1/128", "::/64"},
      {"[fe80::1]:1", "fe80::1/128", "fe80::/64"},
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
  // The admission reads this through a callback, so adding to it takes effect at the next admit or
  // sweep without any waiting.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<std::string> lines;
  std::vector<std::string> closed;  // "<name>: <reason>", in the order they were closed
  std::set<std::string> spoken;     // whose peers have sent on a stream
  std::shared_ptr<ConnAdmission> admission;

  explicit Fixture(ConnLimits limits) {
    // Both callbacks hold a pointer to this fixture, so it must stay where it was built and must
    // not be copied or moved while the admission is in use.
    admission = std::make_shared<ConnAdmission>(
        limits, [this] { return now; },
        [this](std::string_view line) { lines.emplace_back(line); });
  }

  // Admits a connection from `from`, named `name`, that may be closed to make room.
  std::expected<ConnTicket, std::string_view> open(std::string name, std::string_view from) {
    // The peer's address is all that is weighed here; the name serves the test's records. On
    // refusal the error text is returned and nothing is registered for closing.
    auto ticket = admission->admit(at(from));
    if (ticket) {
      // Until this call the admission has no way to close the connection, so it can't be picked to
      // make room. The second callback is asked when connections are weighed, so a test can change
      // the answer later by adding the name to `spoken`.
      ticket->closable(
          [this, name](std::string_view reason) {
            // The callback records the close and leaves the ticket alone. The admission frees the
            // place itself, so the counts drop even while the test still holds the closed
            // connection's ticket.
            closed.push_back(name + ": " + std::string(reason));
          },
          [this, name] { return spoken.contains(name); });
    }
    return ticket;
  }
};

// What a held connection of a row is doing when the newcomer comes.
enum class Doing {
  handshake,   // not yet registered, its peer silent
  speaking,    // not yet registered, its peer sent on a stream (a proof, a Hello at the gate)
  ceremony,    // its ceremony holds the pairing gate
  idle,        // registered, no stream in use
  streaming,   // registered, a stream in use
  member,      // registered, proved a membership
  unclosable,  // not yet closable
};

// Each row fills at least one limit and then lets one more connection come. Room is made in the
// busiest group, counted without members; inside it a silent connection goes before one that has
// spoken, an idle one before one in use, and among equals the one that came or fell idle first. A
// newcomer whose own address is already as busy as the busiest is refused, so it can't push out
// others by trying again.
TEST(ConnAdmission, AFullLimitMakesRoomInTheBusiestGroupAndRefusesOnlyItsNewcomers) {
  struct Held {
    const char* name;
    const char* from;
    Doing doing;
  };
  // Four connections from one /24 fill the network limit while the other limits stay far off, so
  // the row shows that limit's choice alone.
  const ConnLimits network4{
      .max_conns = 64, .max_per_address = 8, .max_per_prefix = 4, .max_unproven = 64};
  const ConnLimits node4{
      .max_conns = 4, .max_per_address = 64, .max_per_prefix = 64, .max_unproven = 64};
  // Only connections not yet registered count against this limit, so rows using it hold
  // handshaking or speaking connections; a streaming or idle one would leave it unfilled.
  const ConnLimits unproven3{
      .max_conns = 64, .max_per_address = 64, .max_per_prefix = 64, .max_unproven = 3};
  const struct {
    const char* what;
    ConnLimits limits;
    // The order matters, since it settles ties: with a2 and a3 both idle, a2 fell idle a second
    // earlier and is the one closed.
    std::vector<Held> held;  // opened in this order, a second apart
    const char* newcomer;
    std::string_view refused;         // empty: admitted
    // Also in order of closing. When two limits are full, the network's close comes before the one
    // for connections not yet proven.
    std::vector<std::string> closed;  // "<name>: <reason>"
  } rows[] = {
      {"a full network: its busiest address gives way, though each of it carries a stream",
       network4,
       {{"real", "192.0.2.1:1", Doing::idle},
        {"s1", "192.0.2.2:1", Doing::streaming},
        {"s2", "192.0.2.2:2", Doing::streaming},
        {"s3", "192.0.2.2:3", Doing::streaming}},
       "192.0.2.1:2",
       {},
       {"s1: too many connections from this network"}},
      {"a full network: the busiest address's newcomer is refused",
       network4,
       {{"real", "192.0.2.1:1", Doing::idle},
        {"s1", "192.0.2.2:1", Doing::handshake},
        {"s2", "192.0.2.2:2", Doing::handshake},
        {"s3", "192.0.2.2:3", Doing::handshake}},
       "192.0.2.2:4",
       kRefusedTooManyFromPrefix,
       {}},
      {"a full network: a newcomer of an address tied for busiest is refused",
       network4,
       {{"a1", "192.0.2.2:1", Doing::handshake},
        {"a2", "192.0.2.2:2", Doing::handshake},
        {"b1", "192.0.2.3:1", Doing::streaming},
        {"b2", "192.0.2.3:2", Doing::streaming}},
       "192.0.2.3:3",
       kRefusedTooManyFromPrefix,
       {}},
      {"a full network: of the addresses tied for busiest, a silent one goes first",
       network4,
       {{"a1", "192.0.2.2:1", Doing::speaking},
        {"a2", "192.0.2.2:2", Doing::streaming},
        {"b1", "192.0.2.3:1", Doing::streaming},
        {"b2", "192.0.2.3:2", Doing::handshake}},
       "192.0.2.4:1",
       {},
       {"b2: too many connections from this network"}},
      {"a full network: the one idle longest, then one in use",
       network4,
       {{"a1", "192.0.2.2:1", Doing::streaming},
        {"a2", "192.0.2.2:2", Doing::idle},
        {"a3", "192.0.2.2:3", Doing::idle},
        {"a4", "192.0.2.2:4", Doing::ceremony}},
       "192.0.2.1:1",
       {},
       {"a2: too many connections from this network"}},
      {"node-wide: the busiest network gives way, though it carries streams",
       node4,
       {{"real", "192.0.2.1:1", Doing::handshake},
        {"s1", "198.51.100.2:1", Doing::streaming},
        {"s2", "198.51.100.3:1", Doing::streaming},
        {"s3", "198.51.100.4:1", Doing::streaming}},
       "192.0.2.1:2",
       {},
       {"s1: too many connections"}},
      {"node-wide: within the busiest network, its busiest address",
       node4,
       {{"real", "192.0.2.1:1", Doing::handshake},
        {"s1", "192.0.2.2:1", Doing::streaming},
        {"s2", "192.0.2.2:2", Doing::streaming},
        {"other", "198.51.100.1:1", Doing::handshake}},
       "203.0.113.1:1",
       {},
       {"s1: too many connections"}},
      {"node-wide: members hold their places and are no group's to give",
       node4,
       {{"m1", "192.0.2.2:1", Doing::member},
        {"m2", "192.0.2.2:2", Doing::member},
        {"m3", "192.0.2.2:3", Doing::member},
        {"s1", "198.51.100.2:1", Doing::idle}},
       "192.0.2.2:4",
       {},
       {"s1: too many connections"}},
      {"node-wide: nothing but members and one not yet closable: refused",
       node4,
       {{"m1", "192.0.2.2:1", Doing::member},
        {"m2", "192.0.2.2:2", Doing::member},
        {"m3", "192.0.2.2:3", Doing::member},
        {"new", "198.51.100.2:1", Doing::unclosable}},
       "192.0.2.1:1",
       kRefusedTooMany,
       {}},
      {"not yet proven: the busiest address goes, not a joiner at the gate that came first",
       unproven3,
       {{"joiner", "192.0.2.1:1", Doing::speaking},
        {"s1", "192.0.2.2:1", Doing::handshake},
        {"s2", "192.0.2.2:2", Doing::handshake}},
       "192.0.2.3:1",
       {},
       {"s1: too many connections not yet proven"}},
      {"not yet proven: one IPv6 network of many addresses is one group, and churns its own",
       unproven3,
       {{"real", "192.0.2.1:1", Doing::handshake},
        {"s1", "[2001:db8:7:7::1]:1", Doing::speaking},
        {"s2", "[2001:db8:7:7::2]:1", Doing::speaking}},
       "[2001:db8:7:7::3]:1",
       {},
       {"s1: too many connections not yet proven"}},
      {"an address at its limit: its newcomer is refused, nothing is closed",
       {.max_conns = 2, .max_per_address = 1, .max_per_prefix = 8, .max_unproven = 8},
       {{"other", "198.51.100.1:1", Doing::handshake}, {"mine", "192.0.2.1:1", Doing::handshake}},
       "192.0.2.1:2",
       kRefusedTooManyFromAddress,
       {}},
      {"a full IPv6 /64: its busiest host gives way",
       {.max_conns = 64, .max_per_address = 8, .max_per_prefix = 3, .max_unproven = 64},
       {{"h1", "[2001:db8:1:2::1]:1", Doing::streaming},
        {"h2", "[2001:db8:1:2::1]:2", Doing::streaming},
        {"other", "[2001:db8:1:2::3]:1", Doing::idle}},
       "[2001:db8:1:2::2]:1",
       {},
       {"h1: too many connections from this network"}},
      {"two limits full: each makes its own room, both weighed first",
       {.max_conns = 64, .max_per_address = 8, .max_per_prefix = 2, .max_unproven = 2},
       {{"n1", "192.0.2.2:1", Doing::idle},
        {"n2", "192.0.2.2:2", Doing::idle},
        {"u1", "198.51.100.2:1", Doing::handshake},
        {"u2", "198.51.100.2:2", Doing::handshake}},
       "192.0.2.1:1",
       {},
       {"n1: too many connections from this network", "u1: too many connections not yet proven"}},
      {"two limits full: one close that makes room under both",
       {.max_conns = 64, .max_per_address = 8, .max_per_prefix = 2, .max_unproven = 2},
       {{"n1", "192.0.2.2:1", Doing::handshake}, {"n2", "192.0.2.2:2", Doing::handshake}},
       "192.0.2.1:1",
       {},
       {"n1: too many connections from this network"}},
      {"two limits full: the second refuses, so the first closes nothing",
       {.max_conns = 3, .max_per_address = 8, .max_per_prefix = 8, .max_unproven = 2},
       {{"m1", "192.0.2.2:1", Doing::member},
        {"u1", "192.0.2.1:1", Doing::handshake},
        {"u2", "192.0.2.1:2", Doing::handshake}},
       "192.0.2.1:3",
       kRefusedTooManyUnproven,
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f(row.limits);
    std::vector<ConnTicket> tickets;
    std::vector<StreamUse> uses;
    for (const Held& held : row.held) {
      // The unclosable case skips open(), because open() would hand over the close callback.
      auto ticket = held.doing == Doing::unclosable ? f.admission->admit(at(held.from))
                                                    : f.open(held.name, held.from);
      // The message after the assertion is evaluated only when it fails, which matters because
      // error() may not be called on a ticket that was granted.
      ASSERT_TRUE(ticket) << held.name << ": " << ticket.error();
      switch (held.doing) {
        case Doing::speaking:
          f.spoken.insert(held.name);
          break;
        case Doing::ceremony:
          f.spoken.insert(held.name);
          // The connection stays unproven while in its ceremony, so it still counts against
          // max_unproven.
          ticket->in_ceremony(true);
          break;
        case Doing::streaming:
          f.spoken.insert(held.name);
          // Passing false registers the connection without a membership: it leaves the unproven
          // count but can still be closed to make room.
          ticket->proven(false);
          // The token must outlive the newcomer's attempt. Dropping it here would end the use, and
          // the row would test an idle connection instead.
          uses.push_back(ticket->use().begin());
          break;
        case Doing::idle:
          f.spoken.insert(held.name);
          ticket->proven(false);
          break;
        case Doing::member:
          // Passing true marks a member, which is neither closed for a newcomer nor counted when
          // groups are compared. That is how a newcomer from an address with three members still
          // gets in at the cost of another network's single connection.
          ticket->proven(true);
          break;
        case Doing::handshake:
        case Doing::unclosable:
          break;
      }
      // Keeping the ticket keeps the place; letting it go at the end of the loop body would empty
      // the limit again before the newcomer came.
      tickets.push_back(std::move(*ticket));
      // The step gives each connection its own age, so that "longest" has one answer.
      f.now += 1s;
    }
    const auto before = f.admission->counts();
    auto newcomer = f.open("newcomer", row.newcomer);
    if (row.refused.empty()) {
      EXPECT_TRUE(newcomer) << newcomer.error();
    } else {
      ASSERT_FALSE(newcomer);
      EXPECT_EQ(newcomer.error(), row.refused);
    }
    EXPECT_EQ(f.closed, row.closed);
    // With four held, two closed and the newcomer let in, 4 - 2 + 1 = 3 remain. A refusal must
    // leave the count as it was, which also catches a close made before a second limit refused.
    EXPECT_EQ(f.admission->counts().conns,
              before.conns - row.closed.size() + (row.refused.empty() ? 1 : 0));
  }
}

TEST(ConnAdmission, AnIPv6HostAtItsLimitLeavesTheOtherHostsOfItsNetworkTheirPlaces) {
  // The host's connections carry streams; a neighbour on the same /64 still gets in without
  // taking anyone's place, the host itself does not.
  Fixture f({.max_conns = 64, .max_per_address = 2, .max_per_prefix = 8, .max_unproven = 64});
  auto one = f.open("one", "[2001:db8:1:2::1]:1");
  auto two = f.open("two", "[2001:db8:1:2::1]:2");
  ASSERT_TRUE(one && two);
  one->proven(false);
  two->proven(false);
  // Held to the end of the test so that both connections count as in use during the attempts
  // below.
  const StreamUse uses[] = {one->use().begin(), two->use().begin()};
  auto neighbour = f.open("neighbour", "[2001:db8:1:2::2]:1");
  EXPECT_TRUE(neighbour) << neighbour.error();
  // The host already holds its two places, so it is refused although the /64 has three of its
  // eight taken. An address at its own limit never makes room by closing.
  auto again = f.open("again", "[2001:db8:1:2::1]:3");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kRefusedTooManyFromAddress);
  EXPECT_TRUE(f.closed.empty());
}

TEST(ConnAdmission, AStrangerWhoKeepsComingNeverTakesTheRealPeersPlace) {
  // Whatever its connections do, a stranger at its share only churns its own: the real peer, with
  // fewer places, stays through every one of its attempts.
  Fixture f({.max_conns = 64, .max_per_address = 64, .max_per_prefix = 64, .max_unproven = 4});
  // The real peer is the oldest and stays silent, which would make it the first choice if age
  // alone decided.
  auto real = f.open("real", "192.0.2.1:1");
  ASSERT_TRUE(real);
  std::vector<ConnTicket> stranger;
  for (int i = 0; i < 40; ++i) {
    f.now += 1s;
    const std::string from = "192.0.2." + std::to_string(2 + i % 2) + ":" + std::to_string(i);
    auto ticket = f.open("s" + std::to_string(i), from);
    if (ticket) stranger.push_back(std::move(*ticket));
  }
  for (const std::string& close : f.closed) EXPECT_FALSE(close.starts_with("real:")) << close;
  // The limit is full at the end and was not overrun, whatever mix of refusals and closes the
  // attempts led to.
  EXPECT_EQ(f.admission->counts().unproven, 4u);
}

// Four connections differ in one respect each: no stream, two overlapping streams, a membership,
// and a proof still under way. Only the first two can go idle, each ten seconds after its own idle
// time began.
TEST(ConnAdmission, ARegisteredConnectionIsIdleFromTheEndOfItsLastStreamInUse) {
  Fixture f({.max_conns = 8, .idle_bound = 10s});
  auto quiet = f.open("quiet", "192.0.2.1:1");
  auto streaming = f.open("streaming", "192.0.2.1:2");
  auto member = f.open("member", "192.0.2.1:3");
  auto proving = f.open("proving", "192.0.2.1:4");
  ASSERT_TRUE(quiet && streaming && member && proving);
  quiet->proven(false);
  streaming->proven(false);
  member->proven(true);
  StreamUse first = streaming->use().begin();
  StreamUse second = streaming->use().begin();
  f.now += 8s;
  first.end();
  f.now += 1s;
  // Assigning an empty token ends the old one just as end() does. The connection falls idle here,
  // at 9 s, since the first stream's end at 8 s left this one running.
  second = StreamUse();  // ends with the token
  f.admission->sweep();
  EXPECT_TRUE(f.closed.empty());
  f.now += 1s;
  f.admission->sweep();
  // The bound is inclusive: quiet was idle for 9 s at the sweep before and for exactly 10 s at
  // this one.
  EXPECT_EQ(f.closed, (std::vector<std::string>{"quiet: idle without a stream"}));
  // Idle from its last stream's end, not from the first.
  f.now += 8s;
  f.admission->sweep();
  EXPECT_EQ(f.closed.size(), 1u);
  f.now += 1s;
  f.admission->sweep();
  // Idle since 9 s, streaming had reached 9 s of idleness at the 18 s sweep and reaches its ten at
  // 19 s.
  EXPECT_EQ(f.closed, (std::vector<std::string>{"quiet: idle without a stream",
                                                "streaming: idle without a stream"}));
  // The member and the connection still proving remain; neither is subject to the idle close.
  EXPECT_EQ(f.admission->counts().conns, 2u);
}

TEST(ConnAdmission, TransfersShorterThanTheSweepKeepAConnectionInUse) {
  // Each transfer begins and ends between two sweeps; the connection is in use all along.
  Fixture f({.idle_bound = 10s});
  auto used = f.open("used", "192.0.2.1:1");
  ASSERT_TRUE(used);
  used->proven(false);
  const ConnUse use = used->use();
  // Fifteen rounds of 4 s make a minute, six times the idle bound, yet no sweep finds the
  // connection idle for more than 1 s. An admission that noticed use only at its sweeps would see
  // no stream at any of them and close it.
  for (int i = 0; i < 15; ++i) {
    StreamUse transfer = use.begin();
    f.now += 3s;
    transfer.end();
    f.now += 1s;
    f.admission->sweep();
  }
  EXPECT_TRUE(f.closed.empty());
  // The last transfer ended 1 s before the last sweep, so nine more seconds bring the idle time to
  // exactly 10 s.
  f.now += 9s;
  f.admission->sweep();
  EXPECT_EQ(f.closed, (std::vector<std::string>{"used: idle without a stream"}));
}

TEST(ConnAdmission, AStreamUseOutlivesItsConnectionAndItsAdmission) {
  // Declared outside the block so that both are still alive after the fixture and its admission
  // are destroyed.
  ConnUse use;
  StreamUse late;
  {
    Fixture f({.max_conns = 8});
    auto ticket = f.open("gone", "192.0.2.1:1");
    ASSERT_TRUE(ticket);
    ticket->proven(false);
    use = ticket->use();
    StreamUse during = use.begin();
    *ticket = ConnTicket();  // the connection closes while its stream is in use
    // Beginning a use on a connection already gone is allowed and brings nothing back into the
    // counts.
    late = use.begin();
    during.end();
    // Ending twice is deliberate: the second call must do nothing, or the count of streams in use
    // would go wrong.
    during.end();
    EXPECT_EQ(f.admission->counts().conns, 0u);
  }
  // The admission is gone, or there never was one: they count nothing.
  late.end();
  StreamUse after = use.begin();
  // An empty ticket hands out a use with no admission behind it, and beginning on it must work
  // too.
  StreamUse none = ConnTicket().use().begin();
}

TEST(ConnAdmission, RefusalsAndClosesAreToldInAtMostOneLineAMinute) {
  // A close counts against the source it closes, a refusal against the newcomer's.
  Fixture f({.max_conns = 2, .max_per_address = 8, .max_per_prefix = 8, .max_unproven = 8});
  auto a = f.open("a", "192.0.2.1:1");
  auto b = f.open("b", "192.0.2.1:2");
  EXPECT_TRUE(f.lines.empty());
  auto c = f.open("c", "198.51.100.9:1");  // closes a
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(f.lines, (std::vector<std::string>{
                         "net host: incoming connections refused 0, closed 1 (too many "
                         "connections: closed 1); busiest sources: 192.0.2.0/24 1"}));
  // Within the minute: counted, not told.
  auto d = f.open("d", "[2001:db8:7:7::1]:1");  // closes b
  // The newcomer's own /64 is tied for busiest, but its address holds nothing yet, so the network
  // gives up one of its own connections instead of refusing.
  auto e = f.open("e", "[2001:db8:7:7::2]:1");  // closes d
  auto g = f.open("g", "[2001:db8:7:7::3]:1");  // closes e
  // This address already holds c, as many as any address in its network, so here the newcomer is
  // refused rather than c closed.
  auto refused = f.open("refused", "198.51.100.9:2");
  ASSERT_TRUE(d && e && g);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRefusedTooMany);
  EXPECT_EQ(f.closed,
            (std::vector<std::string>{"a: too many connections", "b: too many connections",
                                      "d: too many connections", "e: too many connections"}));
  f.now += 59s;
  f.admission->sweep();
  // At 59 s the minute since the last line is not over; one second later it is, and the sweep
  // tells what was gathered.
  EXPECT_EQ(f.lines.size(), 1u);
  f.now += 1s;
  f.admission->sweep();
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[1],
            "net host: incoming connections refused 1, closed 3 (too many connections: refused 1, "
            "closed 3); busiest sources: 2001:db8:7:7::/64 2, 192.0.2.0/24 1, 198.51.100.0/24 1");
  f.now += 2min;
  f.admission->sweep();
  EXPECT_EQ(f.lines.size(), 2u);  // nothing more to tell
}

// Half is reached when twice the number held is at least the limit, so an odd limit rounds up:
// with 5, two held make 4 and are not enough, three make 6 and are.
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
      // Each connection gets an address of its own, so the limit per address does not come into
      // play.
      auto ticket = f.open("c" + std::to_string(i), "192.0.2." + std::to_string(i + 1) + ":1");
      ASSERT_TRUE(ticket);
      held.push_back(std::move(*ticket));
      EXPECT_EQ(f.admission->wants_address_proof(), row.wanted[i]) << i + 1 << " held";
    }
    // Proven or gone, a connection no longer counts.
    for (std::size_t i = 0; i + 1 < held.size(); ++i) held[i].proven(false);
    EXPECT_EQ(f.admission->wants_address_proof(), row.wanted_with_one_left);
    held.clear();
    // With none held no proof is wanted, even when the limit is 1.
    EXPECT_FALSE(f.admission->wants_address_proof());
  }
}

}  // namespace
}  // namespace yav::nethost
