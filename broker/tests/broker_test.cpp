/*
 * Exercises a whole broker through its local socket and compares the answers frame by frame. Each
 * fixture test gets its own socket name and journal folder, since a started broker keeps running
 * on a detached thread until the process ends. TestBrain plays the clients, and FakeNetHost stands
 * in for the network and records the calls made to it. Work that happens on the broker's threads
 * after a connection closes is awaited with wait_until before it is checked. A command that must
 * stay silent is followed by one with a known answer, so a stray frame would show up in its place.
 */
#include "broker/broker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "broker_support.hpp"
#include "fake_nethost.hpp"
#include "wire/kinds.hpp"

namespace yav::broker {
namespace {

using base::Json;
using testing::FakeNetHost;
using testing::fresh_dir;
using testing::parse;
using testing::start_broker;
using testing::test_name;
using testing::TestBrain;
using testing::unique_socket_name;

// Starts a broker without a net host, so the network commands find networking disabled.
class BrokerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so the tests may use `broker_`
  // without a null check.
  void SetUp() override {
    socket_ = unique_socket_name();
    broker_ = start_broker(socket_, fresh_dir(test_name()) / "effects.log");
    ASSERT_TRUE(broker_);
  }

  std::string socket_;
  std::shared_ptr<Broker> broker_;
};

// A client that has not said hello, or said it wrongly, learns nothing: not one byte.
TEST_F(BrokerTest, ConnectionWithoutAGoodHelloClosesWithoutAByte) {
  struct Case {
    const char* name;
    std::string frame_text;
  };
  // The first four are complete envelopes whose kind or payload is wrong for a hello; the last two
  // fail before a kind can be judged.
  const Case cases[] = {
      {"a command first",
       R"({"protocol_version":1,"kind":"spawn","payload":{"program":"sh","rows":24,"cols":80}})"},
      {"the broker's role",
       R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})"},
      {"version 0",
       R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"brain"}})"},
      {"no role", R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1}})"},
      {"not an envelope", R"({"kind":"hello"})"},
      {"not JSON", "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the automatic hello, the bytes below are the first the broker sees. Each case needs
    // a new connection, as the broker closes the one it refuses.
    TestBrain brain(socket_, /*hello=*/false);
    // The frame is built by hand because its body need not be a valid envelope. Four bytes hold
    // the body's length, highest byte first and not counting themselves: "hello" has 5 bytes, so
    // the prefix is 00 00 00 05.
    std::string frame(4, '\0');
    const auto n = static_cast<std::uint32_t>(c.frame_text.size());
    frame[0] = static_cast<char>(n >> 24), frame[1] = static_cast<char>(n >> 16);
    frame[2] = static_cast<char>(n >> 8), frame[3] = static_cast<char>(n);
    brain.send_bytes(frame + c.frame_text);
    EXPECT_TRUE(brain.closed_without_a_byte());
  }
}

TEST_F(BrokerTest, CommandsAreAnsweredInOrderAfterASilentHello) {
  TestBrain brain(socket_);
  // All three go out before any answer is read, so the reads below check the order as well. The
  // odd payloads show that these commands do not mind what they are given.
  brain.send("sessions");
  brain.send("brain-restart", parse(R"({"anything":[1,2]})"));
  brain.send("net-status", parse("5"));
  EXPECT_EQ(brain.expect("sessions-reply"), parse(R"({"sessions":[]})"));
  // Not honored, because this test has installed no restart flag.
  EXPECT_EQ(brain.expect("brain-restarted"), parse(R"({"honored":false})"));
  EXPECT_EQ(brain.expect("net-status-reply"),
            parse(R"({"enabled":false,"addr":null,"conn_count":0})"));
}

TEST_F(BrokerTest, UnknownKindIsAnsweredWithItsQuotedNameAndTheConnectionGoesOn) {
  TestBrain brain(socket_);
  struct Case {
    std::string kind;
    std::string message;
  };
  // Kinds are matched with their case, and a second hello is no longer a greeting but an unknown
  // command. In the last case the quote, the backslash and the newline come back escaped.
  const Case cases[] = {
      {"spawnx", R"(unknown command kind "spawnx")"},
      {"Sessions", R"(unknown command kind "Sessions")"},
      {"", R"(unknown command kind "")"},
      {"hello", R"(unknown command kind "hello")"},
      {"a\"b\\c\n", R"(unknown command kind "a\"b\\c\n")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    brain.send(c.kind, parse(R"({"x":1})"));
    EXPECT_EQ(brain.expect_error(), c.message);
  }
  brain.send("sessions");
  EXPECT_EQ(brain.expect("sessions-reply"), parse(R"({"sessions":[]})"));
}

TEST_F(BrokerTest, OversizedFrameEndsTheConnectionAfterEarlierAnswers) {
  TestBrain brain(socket_);
  brain.send("sessions");
  brain.send("brain-restart");
  // 16,777,217 declared bytes: one more than a frame may carry.
  brain.send_bytes(std::string("\x01\x00\x00\x01", 4));
  // Only the length was sent and no body, so the broker has to end the connection on the declared
  // size without waiting for the rest.
  brain.expect("sessions-reply");
  brain.expect("brain-restarted");
  EXPECT_TRUE(brain.closed_without_a_byte());
}

TEST_F(BrokerTest, SessionCommandsDecodeTheirPayloadsFirst) {
  TestBrain brain(socket_);
  struct Case {
    const char* kind;
    const char* payload;
    const char* message;  // empty: no answer at all
  };
  // No session exists in this test, so a payload that decodes gets as far as the look-up and fails
  // there, which sets the two kinds of failure apart. The value 70000 is refused while decoding
  // because a u16 ends at 65535.
  const Case cases[] = {
      {"spawn", R"({"rows":24,"cols":80})", "bad spawn payload: missing field `program`"},
      {"spawn", R"({"program":"/nonexistent/yav-program","rows":24,"cols":80})",
       "spawn failed: failed to spawn a child under the pty: /nonexistent/yav-program: No such "
       "file or directory"},
      {"subscribe", R"({"session_id":1})", "bad subscribe payload: missing field `from_seq`"},
      {"subscribe", R"({"session_id":1,"from_seq":0,"intent":"steal"})",
       "bad subscribe payload: unknown variant `steal`, expected one of `viewer`, `control`, "
       "`take`"},
      {"subscribe", R"({"session_id":1,"from_seq":0})", "no such session 1"},
      {"unsubscribe", "null",
       "bad unsubscribe payload: invalid type: null, expected struct "
       "UnsubscribeReq"},
      {"unsubscribe", R"({"session_id":3})", ""},
      {"input", R"({"session_id":1,"data_b64":"*"})",
       "bad input base64: Invalid symbol 42, offset 0."},
      {"input", R"({"session_id":2,"data_b64":"aGk="})", "no such session 2"},
      {"resize", R"({"session_id":1,"rows":70000,"cols":80})",
       "bad resize payload: invalid value: integer `70000`, expected u16"},
      {"resize", R"({"session_id":4,"rows":24,"cols":80})", "no such session 4"},
      {"kill", R"([])",
       "bad kill payload: invalid length 0, expected struct KillReq with 1 "
       "element"},
      {"kill", R"({"session_id":0})", "no such session 0"},
      {"endpoint-input", R"({"endpoint":"e"})",
       "bad endpoint-input payload: missing field `data_b64`"},
      {"endpoint-input", R"({"endpoint":"e","data_b64":"a"})",
       "bad endpoint-input base64: Invalid input length: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.payload);
    brain.send(c.kind, parse(c.payload));
    if (*c.message != '\0') {
      EXPECT_EQ(brain.expect_error(), c.message);
    } else {
      // Nothing comes back: the next answer is that of the next command.
      brain.send("brain-restart");
      brain.expect("brain-restarted");
    }
  }
  // Kept out of the table above because an unknown endpoint is answered with a normal event and
  // not with an error.
  brain.send("endpoint-input", parse(R"({"endpoint":"e","data_b64":"aGk="})"));
  EXPECT_EQ(brain.expect("endpoint-injected"), parse(R"({"endpoint":"e","delivered":false})"));
}

TEST_F(BrokerTest, BrainRestartIsHonoredOnceTheSlotHoldsAFlag) {
  // The test keeps a share of the flag so that it can see the broker set it.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(broker_->install_brain_restart_flag(flag));
  // The slot takes one flag only. The second is refused and the first stays in place, as the final
  // check on `flag` confirms.
  EXPECT_FALSE(broker_->install_brain_restart_flag(std::make_shared<std::atomic<bool>>(false)));
  TestBrain brain(socket_);
  brain.send("brain-restart");
  EXPECT_EQ(brain.expect("brain-restarted"), parse(R"({"honored":true})"));
  // Read after the answer, so the flag has to be set by the time the client hears that its restart
  // is honored.
  EXPECT_TRUE(flag->load());
}

// Watches its own end, so a test can tell that a failed bind released it.
class ReleasedNetHost : public FakeNetHost {
 public:
  // Keeps a reference, so the caller's bool must outlive the host.
  explicit ReleasedNetHost(bool& released) : released_(released) {}
  ~ReleasedNetHost() override { released_ = true; }

 private:
  bool& released_;
};

TEST(BrokerBind, FailedBindReleasesTheNetHost) {
  const auto dir = fresh_dir("failed-bind");
  const auto name = unique_socket_name();
  // Holds the socket name for the rest of the test, which is what makes the next bind fail.
  auto first = Broker::bind(name, dir / "effects.log", nullptr);
  ASSERT_TRUE(first);

  bool released = false;
  // A journal path of its own leaves the name as the only clash.
  auto taken = Broker::bind(name, dir / "other.log", std::make_unique<ReleasedNetHost>(released));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().os_code, EADDRINUSE);
  EXPECT_TRUE(released);

  // A folder where the journal file should be makes the journal fail to open, while the new socket
  // name rules out the first cause.
  std::filesystem::create_directories(dir / "a-folder");
  // Still true from the first case; without the reset the last check would pass whatever happened.
  released = false;
  auto no_journal = Broker::bind(unique_socket_name(), dir / "a-folder",
                                 std::make_unique<ReleasedNetHost>(released));
  ASSERT_FALSE(no_journal);
  EXPECT_TRUE(released);
}

class BrokerWithNetTest : public BrokerTest {
 protected:
  // Replaces the base SetUp without calling it, since that would start a second broker that has no
  // net host.
  void SetUp() override {
    socket_ = unique_socket_name();
    auto net = std::make_unique<FakeNetHost>();
    // Taken before ownership moves into the broker, so the tests can still reach the fake.
    net_ = net.get();
    broker_ = start_broker(socket_, fresh_dir(test_name()) / "effects.log", std::move(net));
    ASSERT_TRUE(broker_);
  }

  FakeNetHost* net_ = nullptr;  // owned by the broker, which lives to the end of the process
};

// The end of a connection detaches exactly that connection: the net host is told with the very
// writer the subscriptions were made with, for every subscription in order, repeats included.
TEST_F(BrokerWithNetTest, DisconnectUnsubscribesWithThatConnectionsWriter) {
  // Sets up the stream on a separate connection that subscribes to nothing and stays open, so the
  // recorded unsubscribes can come only from `brain`.
  TestBrain opener(socket_);
  opener.send("net-dial-loopback");
  const auto conn_id = opener.expect("net-dialed")["conn_id"].get<std::uint64_t>();
  opener.send("net-stream-open", Json{{"conn_id", conn_id}});
  const auto stream_id = opener.expect("net-stream-opened")["stream_id"].get<std::uint64_t>();

  TestBrain brain(socket_);
  brain.send("net-stream-subscribe", Json{{"stream_id", stream_id}, {"from_seq", 0}});
  brain.expect("net-stream-eof");
  // Read after the answer, when the subscription is in place. It serves only as an address to
  // compare and is never dereferenced, as the connection is closed further down.
  const wire::ConnWriter* writer = net_->stream_subscriber(stream_id).get();
  // A subscription that fails must leave nothing to undo. The four requests therefore give three
  // unsubscribes: the stream twice, then the presence feed.
  brain.send("net-stream-subscribe", Json{{"stream_id", 99}, {"from_seq", 0}});
  EXPECT_EQ(brain.expect_error(), "no such stream 99");
  brain.send("net-stream-subscribe", Json{{"stream_id", stream_id}, {"from_seq", 0}});
  brain.expect("net-stream-eof");
  brain.send("net-presence-subscribe", Json{{"from_seq", 0}});
  brain.expect("net-presence-event");
  EXPECT_EQ(net_->presence_subscriber().get(), writer);
  brain.close();

  // The broker notices the closed socket on its own thread, so the calls arrive some time after
  // close returns.
  ASSERT_TRUE(net_->wait_until([&] { return net_->unsubscribes.size() == 3; }));
  std::lock_guard lock(net_->mutex);
  ASSERT_EQ(net_->unsubscribes.size(), 3u);
  EXPECT_EQ(net_->unsubscribes[0].stream_id, stream_id);
  EXPECT_EQ(net_->unsubscribes[1].stream_id, stream_id);
  // The presence feed belongs to no stream, so its record has no stream id.
  EXPECT_EQ(net_->unsubscribes[2].stream_id, std::nullopt);
  for (const auto& u : net_->unsubscribes) EXPECT_EQ(u.writer, writer);
}

TEST_F(BrokerWithNetTest, ConnectionThatTookAFeedOverKeepsItWhenTheFirstLeaves) {
  TestBrain first(socket_);
  first.send("net-presence-subscribe", Json{{"from_seq", 0}});
  first.expect("net-presence-event");
  TestBrain second(socket_);
  second.send("net-presence-subscribe", Json{{"from_seq", 0}});
  second.expect("net-presence-event");
  // The second client's event has arrived by now, so this is the writer that took the feed over.
  const auto taker = net_->presence_subscriber();
  first.close();
  // Without this wait the last check could pass merely because the first connection's end had not
  // been handled yet.
  ASSERT_TRUE(net_->wait_until([&] { return net_->unsubscribes.size() == 1; }));
  EXPECT_EQ(net_->presence_subscriber(), taker);
}

// Every connection has its own thread: one that waits on the network holds up no other.
TEST_F(BrokerWithNetTest, SlowCommandOnOneConnectionDoesNotDelayAnother) {
  {
    // Set before the dial is sent, and under the mutex because the broker's threads share the
    // fake.
    std::lock_guard lock(net_->mutex);
    net_->hold_dials = true;
  }
  TestBrain slow(socket_);
  const std::string peer(64, '2');
  slow.send("net-dial", Json{{"addr", FakeNetHost::peer_addr(peer)}});
  // Makes sure the dial is under way; otherwise the other connection might be answered before
  // anything was blocking.
  ASSERT_TRUE(net_->wait_until([&] { return net_->dials == 1; }));
  TestBrain other(socket_);
  other.send("net-status");
  // Has to arrive while the dial is still held. If one connection blocked the other, this read
  // would run into its bound and fail.
  EXPECT_EQ(other.expect("net-status-reply")["enabled"], true);
  net_->release_dials();
  // The held dial then finishes normally and reports the peer it was given.
  EXPECT_EQ(slow.expect("net-dialed")["remote_id_hex"], peer);
}

}  // namespace
}  // namespace yav::broker
