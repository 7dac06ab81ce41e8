/*
 * Drives a broker's net and pairing commands through its socket and checks each reply against what
 * the net host and the journal recorded. A request with an op_id passes through the journal, which
 * lets a successful effect run once and answers repeats from the recorded key; a request without
 * one goes to the host directly. The fixture swaps in a fake host whose fields the tests read and
 * script under its mutex. Connections and streams have to be made before they are used, so many
 * tests start with a loopback dial. The last test checks the pair-join reply builder alone,
 * without a broker.
 */
#include "broker/net_ops.hpp"
#include "broker/pair_join.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/base64.hpp"
#include "broker_support.hpp"
#include "fake_nethost.hpp"

namespace yav::broker {
namespace {

using base::Json;
using testing::FakeNetHost;
using testing::fresh_dir;
using testing::parse;
using testing::read_all;
using testing::start_broker;
using testing::test_name;
using testing::TestBrain;
using testing::unique_socket_name;

// Handed to the fake's address builder and expected back unchanged as remote_id_hex.
const std::string kPeer(64, '2');

// Takes the wording from the decoder itself, so expectations follow it if it changes. The text has
// to be undecodable, because the error is read without asking whether there is one.
std::string b64_error(std::string_view text) { return base::decode_b64(text).error().message(); }

// Payload checks come before the check for a host: a missing field is reported as such even though
// the command could not run anyway. Only then does the lack of a host decide the answer.
TEST(NetCommandsWithoutNetHost, StatusAnswersDisabledAndTheRestFailAfterTheirPayloadChecks) {
  const auto socket = unique_socket_name();
  ASSERT_TRUE(start_broker(socket, fresh_dir(test_name()) / "effects.log"));
  TestBrain brain(socket);
  brain.send("net-status", parse(R"({"ignored":true})"));
  // Comparing the compact text also pins the member order and shows that no node_id_hex is sent
  // while the net is disabled.
  EXPECT_EQ(base::dump_compact(brain.expect("net-status-reply")),
            R"({"enabled":false,"addr":null,"conn_count":0})");

  const std::string no_host(kNetDisabledNoHost);
  struct Case {
    const char* kind;
    const char* payload;
    std::string message;
  };
  // Dials and pair-join answer with the longer no-host text, stream and presence commands with
  // "net disabled". The address 5 gets as far as the no-host answer because its form is judged
  // only when there is a host; with one, the same payload is refused as a bad address.
  const Case cases[] = {
      {"net-dial", R"({"addr":5})", no_host},
      {"net-dial", R"({})", "bad net-dial payload: missing field `addr`"},
      {"net-dial-loopback", "null", no_host},
      {"pair-join", R"({"subnet":"lab","code":"123456"})", no_host},
      {"pair-join", R"({"subnet":"lab"})", "bad pair-join payload: missing field `code`"},
      {"net-streams", "null", "net disabled"},
      {"net-stream-open", R"({"conn_id":1})", "net disabled"},
      {"net-stream-open", R"({"conn_id":-1})",
       "bad net-stream-open payload: invalid value: integer `-1`, expected u64"},
      {"net-stream-send", R"({"stream_id":1,"data_b64":"aGk="})", "net disabled"},
      {"net-stream-send", R"({"stream_id":1,"data_b64":"a"})",
       "bad net-stream-send base64: " + b64_error("a")},
      {"net-stream-send", R"({"stream_id":1})",
       "bad net-stream-send payload: missing field `data_b64`"},
      {"net-stream-subscribe", R"({"stream_id":1,"from_seq":0})", "net disabled"},
      {"net-stream-subscribe", R"({"stream_id":1})",
       "bad net-stream-subscribe payload: missing field `from_seq`"},
      {"net-presence-subscribe", R"({"from_seq":0})", "net disabled"},
      {"net-presence-subscribe", R"("x")",
       "bad net-presence-subscribe payload: invalid type: string \"x\", expected struct "
       "NetPresenceSubscribeReq"},
  };
  // The cases share one connection, so an error reply must leave it open for the next request.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.payload);
    brain.send(c.kind, parse(c.payload));
    EXPECT_EQ(brain.expect_error(), c.message);
  }
}

// Gives each test a broker with a fake net host over a journal of its own. Tests talk to the
// broker through socket_ and look behind it through net_, journal_ and broker_.
class NetCommandsTest : public ::testing::Test {
 protected:
  // The journal path is chosen here and not in restart(), so a restarted broker finds the keys its
  // predecessor recorded.
  void SetUp() override {
    journal_ = fresh_dir(test_name()) / "effects.log";
    restart();
  }

  // A new broker (and a new net host) over the same journal, as after a restart of the daemon.
  void restart() {
    // The previous broker lives on in this process, so the new one needs a socket name of its own.
    socket_ = unique_socket_name();
    auto net = std::make_unique<FakeNetHost>();
    // The raw pointer must be taken before the move below, which leaves the unique_ptr empty.
    // After a restart it points at the new host, whose counters start from zero.
    net_ = net.get();
    broker_ = start_broker(socket_, journal_, std::move(net));
    ASSERT_TRUE(broker_);
  }

  // Without an op_id the member is left out altogether, which selects the path that bypasses the
  // journal.
  Json dial_payload(std::optional<std::uint64_t> op_id) {
    Json payload{{"addr", FakeNetHost::peer_addr(kPeer)}};
    if (op_id) payload["op_id"] = *op_id;
    return payload;
  }

  std::filesystem::path journal_;
  std::string socket_;
  std::shared_ptr<Broker> broker_;
  FakeNetHost* net_ = nullptr;  // owned by the broker, which lives to the end of the process
};

// The loopback connection counts like any other, hence a conn_count of 1.
TEST_F(NetCommandsTest, StatusReportsTheNetHost) {
  TestBrain brain(socket_);
  brain.send("net-dial-loopback");
  brain.expect("net-dialed");
  brain.send("net-status");
  EXPECT_EQ(brain.expect("net-status-reply"),
            Json({{"enabled", true},
                  {"node_id_hex", FakeNetHost::kOwnId},
                  {"addr", FakeNetHost::peer_addr(FakeNetHost::kOwnId)},
                  {"conn_count", 1}}));
}

// Without an op_id the host's error text reaches the client as it is, with no "net-dial failed: "
// in front.
TEST_F(NetCommandsTest, DialWithoutOpIdAnswersFromTheDialAndPassesFailuresUnchanged) {
  TestBrain brain(socket_);
  brain.send("net-dial", dial_payload(std::nullopt));
  const std::string addr = base::dump_compact(FakeNetHost::peer_addr(kPeer));
  EXPECT_EQ(base::dump_compact(brain.expect("net-dialed")),
            R"({"conn_id":1,"remote_id_hex":")" + kPeer + R"(","applied_now":true,"remote_addr":)" +
                addr + "}");

  brain.send("net-dial", parse(R"({"addr":5})"));
  EXPECT_EQ(brain.expect_error(), "bad net-dial addr: invalid type: expected an endpoint address");
  {
    // The broker runs in this process and uses the fake too, so the test takes the mutex to read
    // or script it. The count is still 1 because the malformed address never reached the host.
    std::lock_guard lock(net_->mutex);
    EXPECT_EQ(net_->dials, 1);
    net_->dial_error = "connect failed: timed out";
  }
  brain.send("net-dial", dial_payload(std::nullopt));
  EXPECT_EQ(brain.expect_error(), "connect failed: timed out");
  // Neither the successful dial nor the failed one leaves a record when no op_id is given.
  EXPECT_EQ(read_all(journal_), "");
}

// Follows key 7 through a failure, a success and a repeat. The failure leaves the key open, so the
// same op_id dials again; the success closes it, so the repeat gets the stored connection.
TEST_F(NetCommandsTest, DialWithOpIdRunsOnceAcrossConnectionsAndRetriesAfterAFailure) {
  {
    std::lock_guard lock(net_->mutex);
    net_->dial_error = "connect failed: refused";
  }
  TestBrain first(socket_);
  first.send("net-dial", dial_payload(7));
  EXPECT_EQ(first.expect_error(), "net-dial failed: connect failed: refused");
  {
    std::lock_guard lock(net_->mutex);
    net_->dial_error.reset();
  }
  first.send("net-dial", dial_payload(7));
  Json dialed = first.expect("net-dialed");
  EXPECT_EQ(dialed["op_id"], 7);
  EXPECT_EQ(dialed["applied_now"], true);
  EXPECT_EQ(dialed["remote_addr"], FakeNetHost::peer_addr(kPeer));
  // The retry comes over another connection, so the finished key has to belong to the broker and
  // not to the client that used it.
  first.close();

  TestBrain retry(socket_);
  retry.send("net-dial", dial_payload(7));
  Json again = retry.expect("net-dialed");
  EXPECT_EQ(again["conn_id"], dialed["conn_id"]);
  EXPECT_EQ(again["remote_id_hex"], kPeer);
  EXPECT_EQ(again["applied_now"], false);
  {
    std::lock_guard lock(net_->mutex);
    EXPECT_EQ(net_->dials, 2);  // the failed one and the one that counted
  }
  // The failed run leaves a PENDING line with no DONE, and the second run writes its own PENDING
  // before its DONE. The third request is answered from the finished key and adds no line.
  EXPECT_EQ(read_all(journal_), "PENDING 0 7 net-dial\nPENDING 0 7 net-dial\nDONE 0 7\n");

  // The connection has gone since: the key stays done, and the answer says so.
  net_->drop_conn(dialed["conn_id"].get<std::uint64_t>());
  retry.send("net-dial", dial_payload(7));
  EXPECT_EQ(retry.expect_error(), "dialed connection missing from the conn table");
}

// The journal keeps that a key is done, but not a live connection or stream. After a restart the
// broker can therefore neither repeat the effect nor return its result, and it asks for a fresh
// op_id.
TEST_F(NetCommandsTest, DoneOpIdsOutliveTheDaemonButTheirConnectionsDoNot) {
  TestBrain brain(socket_);
  brain.send("net-dial", dial_payload(5));
  const auto conn_id = brain.expect("net-dialed")["conn_id"].get<std::uint64_t>();
  brain.send("net-stream-open", Json{{"conn_id", conn_id}, {"op_id", 6}});
  EXPECT_EQ(brain.expect("net-stream-opened"),
            Json({{"stream_id", 1}, {"conn_id", conn_id}, {"op_id", 6}, {"applied_now", true}}));

  restart();
  TestBrain after(socket_);
  after.send("net-dial", dial_payload(5));
  EXPECT_EQ(after.expect_error(),
            "net-dial op already applied but its connection is no longer held (broker restarted); "
            "retry with a fresh op_id");
  after.send("net-stream-open", Json{{"conn_id", conn_id}, {"op_id", 6}});
  EXPECT_EQ(after.expect_error(),
            "stream-open op already applied but its stream is no longer held (broker restarted); "
            "retry with a fresh op_id");
  // These counters belong to the host made by restart(), so zero shows that the new broker ran
  // neither command again.
  std::lock_guard lock(net_->mutex);
  EXPECT_EQ(net_->dials, 0);
  EXPECT_EQ(net_->opens, 0);
}

// The three journaled commands share one key space.
TEST_F(NetCommandsTest, OpIdOfADialCountsAsDoneForOpenAndSend) {
  TestBrain brain(socket_);
  brain.send("net-dial-loopback");
  const auto conn_id = brain.expect("net-dialed")["conn_id"].get<std::uint64_t>();
  brain.send("net-stream-open", Json{{"conn_id", conn_id}});
  const auto stream_id = brain.expect("net-stream-opened")["stream_id"].get<std::uint64_t>();
  brain.send("net-dial", dial_payload(5));
  brain.expect("net-dialed");

  // The dial has finished key 5, so the open does not run, and there is no stream under that key
  // to return.
  brain.send("net-stream-open", Json{{"conn_id", conn_id}, {"op_id", 5}});
  EXPECT_EQ(brain.expect_error(),
            "stream-open op already applied but its stream is no longer held (broker restarted); "
            "retry with a fresh op_id");
  // A send has no result to hand back, so a finished key is enough for a normal reply with
  // applied_now false. Its bytes are dropped.
  brain.send("net-stream-send", Json{{"stream_id", stream_id}, {"data_b64", "aGk="}, {"op_id", 5}});
  EXPECT_EQ(brain.expect("net-sent"),
            Json({{"stream_id", stream_id}, {"op_id", 5}, {"applied_now", false}}));
  std::lock_guard lock(net_->mutex);
  // The one open is the earlier one without an op_id.
  EXPECT_EQ(net_->opens, 1);
  EXPECT_EQ(net_->sent, "");
}

TEST_F(NetCommandsTest, LoopbackIsOneConnectionWithStreamsOfBothEnds) {
  TestBrain brain(socket_);
  // The payload is ignored, so even an array is accepted.
  brain.send("net-dial-loopback", parse("[1]"));
  const Json self = brain.expect("net-dialed");
  EXPECT_EQ(base::dump_compact(self), R"({"conn_id":1,"remote_id_hex":")" +
                                          std::string(FakeNetHost::kOwnId) +
                                          R"(","applied_now":true,"remote_addr":null})");
  // A second loopback dial returns the existing connection with an identical reply, applied_now
  // included.
  brain.send("net-dial-loopback");
  EXPECT_EQ(brain.expect("net-dialed"), self);

  // One open on the loopback makes two streams, one for each end, so the first open already
  // answers with id 2. On a connection to a peer the first open answers with 1.
  brain.send("net-stream-open", Json{{"conn_id", 1}});
  EXPECT_EQ(base::dump_compact(brain.expect("net-stream-opened")),
            R"({"stream_id":2,"conn_id":1,"applied_now":true})");
  brain.send("net-streams", parse("null"));
  const Json streams = brain.expect("net-streams-reply")["streams"];
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0]["initiated_locally"], false);
  EXPECT_EQ(streams[1]["initiated_locally"], true);
  EXPECT_EQ(streams[0]["remote_id_hex"], FakeNetHost::kOwnId);
}

TEST_F(NetCommandsTest, OpenAndSendFailuresAreWrappedOnlyWithAnOpId) {
  TestBrain brain(socket_);
  struct Case {
    Json payload;
    const char* kind;
    const char* message;
  };
  // Each failure is tried without and with an op_id. Only the journaled run puts the command's
  // name in front of the host's text, for example "net-stream-open failed: no such conn 9".
  const Case cases[] = {
      {Json{{"conn_id", 9}}, "net-stream-open", "no such conn 9"},
      {Json{{"conn_id", 9}, {"op_id", 1}}, "net-stream-open",
       "net-stream-open failed: no such conn 9"},
      {Json{{"stream_id", 42}, {"data_b64", ""}}, "net-stream-send", "no such stream 42"},
      {Json{{"stream_id", 42}, {"data_b64", ""}, {"op_id", 2}}, "net-stream-send",
       "net-stream-send failed: no such stream 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::dump_compact(c.payload));
    brain.send(c.kind, c.payload);
    EXPECT_EQ(brain.expect_error(), c.message);
  }
  // Failed effects leave their keys not done.
  EXPECT_EQ(read_all(journal_), "PENDING 0 1 net-send\nPENDING 0 2 net-send\n");
}

// A send without an op_id is silent on success but still reports a failure, so a client that wants
// a confirmation has to give an op_id.
TEST_F(NetCommandsTest, SendAnswersOnlyWithAnOpIdAndSendsOnce) {
  TestBrain brain(socket_);
  brain.send("net-dial-loopback");
  brain.expect("net-dialed");
  brain.send("net-stream-open", Json{{"conn_id", 1}});
  const auto stream_id = brain.expect("net-stream-opened")["stream_id"].get<std::uint64_t>();

  brain.send("net-stream-send", Json{{"stream_id", stream_id}, {"data_b64", "b25l"}});
  brain.send("net-stream-send",
             Json{{"stream_id", stream_id}, {"data_b64", "dHdv"}, {"op_id", 3}, {"finish", true}});
  // The send without op_id answered nothing: the next frame is the journaled send's reply.
  EXPECT_EQ(brain.expect("net-sent"),
            Json({{"stream_id", stream_id}, {"op_id", 3}, {"applied_now", true}}));
  // The same request again, finish included: the finished key must hold back both the bytes and a
  // second end of the stream.
  brain.send("net-stream-send",
             Json{{"stream_id", stream_id}, {"data_b64", "dHdv"}, {"op_id", 3}, {"finish", true}});
  EXPECT_EQ(brain.expect("net-sent")["applied_now"], false);

  {
    std::lock_guard lock(net_->mutex);
    net_->send_error = "stream reset by peer";
  }
  brain.send("net-stream-send", Json{{"stream_id", stream_id}, {"data_b64", ""}});
  EXPECT_EQ(brain.expect_error(), "stream reset by peer");
  std::lock_guard lock(net_->mutex);
  // Each payload arrived once and the stream was finished once, although the second send was
  // requested twice.
  EXPECT_EQ(net_->sent, "onetwo");
  EXPECT_EQ(net_->finished_streams, std::vector<std::uint64_t>{stream_id});
}

TEST_F(NetCommandsTest, SubscriptionsHandTheConnectionToTheNetHost) {
  TestBrain brain(socket_);
  // No stream exists yet, so the subscription is refused with an error and the connection stays
  // usable for what follows.
  brain.send("net-stream-subscribe", Json{{"stream_id", 7}, {"from_seq", 0}});
  EXPECT_EQ(brain.expect_error(), "no such stream 7");
  brain.send("net-dial-loopback");
  brain.expect("net-dialed");
  brain.send("net-stream-open", Json{{"conn_id", 1}});
  brain.expect("net-stream-opened");
  // The fake writes the stream's end at the subscribed seq onto the subscriber's connection.
  brain.send("net-stream-subscribe", Json{{"stream_id", 2}, {"from_seq", 4}});
  EXPECT_EQ(brain.expect("net-stream-eof"), Json({{"stream_id", 2}, {"next_seq", 4}}));
  // The first event carries the seq asked for, which shows that from_seq reaches the host.
  brain.send("net-presence-subscribe", Json{{"from_seq", 3}});
  EXPECT_EQ(brain.expect("net-presence-event")["seq"], 3);
}

// A ceremony that fails is still a completed command: it answers pair-joined with ok false and a
// class. An error frame is kept for a request that cannot be read, such as the last one here.
TEST_F(NetCommandsTest, PairJoinAnswersEveryCeremonyWithPairJoined) {
  TestBrain brain(socket_);
  // A null responder_addr means the same as none and reaches the host as an empty optional.
  brain.send("pair-join", Json{{"subnet", "lab"}, {"code", "123456"}, {"responder_addr", nullptr}});
  EXPECT_EQ(base::dump_compact(brain.expect("pair-joined")),
            R"({"ok":true,"detail":"joined subnet 'lab'"})");
  {
    std::lock_guard lock(net_->mutex);
    EXPECT_EQ(net_->pair_join_subnet, "lab");
    EXPECT_EQ(net_->pair_join_responder, std::nullopt);
  }

  struct Case {
    PairJoinError error;
    const char* reply;
  };
  // The first reply needs a raw string with a named delimiter because its text contains a
  // parenthesis followed by a quote, which would end a plain one. A busy responder gives no
  // retry_after_secs, as there is no known time to wait.
  const Case cases[] = {
      {{PairJoinError::WrongCode{}},
       R"json({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})json"},
      {{PairJoinError::Refused{pairing::RateLimitError{pairing::RateLimitError::RetryIn{30}}}},
       R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate-limited — retry in 30s"})"},
      {{PairJoinError::Refused{pairing::RateLimitError{pairing::RateLimitError::Busy{}}}},
       R"({"ok":false,"class":"rate-limited","detail":"responder busy with another ceremony"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    {
      std::lock_guard lock(net_->mutex);
      // Set before the request is sent, since the host's outcome decides the reply.
      net_->pair_join_outcome = std::unexpected(c.error);
    }
    brain.send("pair-join", Json{{"subnet", "lab"},
                                 {"code", "000000"},
                                 {"responder_addr", FakeNetHost::peer_addr(kPeer)}});
    EXPECT_EQ(base::dump_compact(brain.expect("pair-joined")), c.reply);
    // The lock is taken again only once the reply is in, when the responder address has been
    // passed to the host.
    std::lock_guard lock(net_->mutex);
    EXPECT_EQ(net_->pair_join_responder, FakeNetHost::peer_endpoint(kPeer));
  }

  brain.send("pair-join", Json{{"subnet", "lab"}, {"code", "000000"}, {"responder_addr", 1}});
  EXPECT_EQ(brain.expect_error(),
            "bad pair-join responder_addr: invalid type: expected an endpoint address");
}

// A client that retries on a second connection while its first dial still runs gets the same
// connection, and the peer is dialed once.
TEST_F(NetCommandsTest, RetryDuringARunningDialWaitsForIt) {
  {
    std::lock_guard lock(net_->mutex);
    // Must be set before the first request, so that its dial stays in progress until
    // release_dials().
    net_->hold_dials = true;
  }
  TestBrain first(socket_);
  first.send("net-dial", dial_payload(11));
  // The second client starts only when the first dial has reached the host, which settles which of
  // the two runs the effect.
  ASSERT_TRUE(net_->wait_until([&] { return net_->dials == 1; }));
  TestBrain retry(socket_);
  retry.send("net-dial", dial_payload(11));
  const auto deadline = std::chrono::steady_clock::now() + testing::kAnswerBound;
  // Releasing the dial before the retry waits in the journal could let the retry find a finished
  // key, which is a different case. The deadline turns a retry that never waits into a failed
  // assertion instead of a hang.
  while (broker_->journal().waiting_runs() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(broker_->journal().waiting_runs(), 1u);
  net_->release_dials();
  Json a = first.expect("net-dialed");
  Json b = retry.expect("net-dialed");
  EXPECT_EQ(a["conn_id"], b["conn_id"]);
  // Only the request that ran the dial reports it as applied now; the one that waited gets the
  // same connection with false.
  EXPECT_EQ(a["applied_now"], true);
  EXPECT_EQ(b["applied_now"], false);
  std::lock_guard lock(net_->mutex);
  EXPECT_EQ(net_->dials, 1);
}

}  // namespace
}  // namespace yav::broker

namespace yav::broker {
namespace {

// The text of a "net-stream-send" in the one layout brains write, which the broker reads in place.
std::string in_place_send_frame(std::uint64_t stream_id, std::string_view data_b64,
                                std::optional<std::uint64_t> op_id, bool finish) {
  // The data goes in without escaping, which is enough for base64 characters.
  std::string text = R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":)" +
                     std::to_string(stream_id) + R"(,"data_b64":")" + std::string(data_b64) + '"';
  if (op_id) text += R"(,"op_id":)" + std::to_string(*op_id);
  text += finish ? R"(,"finish":true}})" : R"(,"finish":false}})";
  // Makes sure the in-place reader accepts this layout. Otherwise the tests could pass through the
  // general reader without exercising the other path.
  EXPECT_TRUE(wire::parse_stream_send_text(text)) << text;
  std::string frame(4, '\0');
  // The length goes in front as four bytes, highest first: a text of 300 bytes gets 0, 0, 1, 44.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(text.size() >> (24 - 8 * i));
  return frame + text;
}

// The same request with its members in another order, which only the general reader takes.
Json reordered_send(std::uint64_t stream_id, std::string_view data_b64,
                    std::optional<std::uint64_t> op_id, bool finish) {
  Json payload{{"finish", finish}, {"data_b64", data_b64}, {"stream_id", stream_id}};
  if (op_id) payload["op_id"] = *op_id;
  return payload;
}

// The in-place path has to keep the order of checks of the general one: undecodable data is
// reported first, and only decodable data gets as far as the missing host.
TEST(NetCommandsWithoutNetHost, SendsReadInPlaceCheckTheirBytesFirst) {
  const auto socket = unique_socket_name();
  ASSERT_TRUE(start_broker(socket, fresh_dir(test_name()) / "effects.log"));
  TestBrain brain(socket);
  brain.send_bytes(in_place_send_frame(1, "a", std::nullopt, false));
  EXPECT_EQ(brain.expect_error(), "bad net-stream-send base64: " + b64_error("a"));
  brain.send_bytes(in_place_send_frame(1, "aGk=", 5, true));
  EXPECT_EQ(brain.expect_error(), "net disabled");
}

// Sends each row through both readers and expects the same answer, so that a brain cannot tell
// which one took its request.
TEST_F(NetCommandsTest, SendsReadInPlaceAnswerAsTheGeneralReaderDoes) {
  TestBrain brain(socket_);
  brain.send("net-dial-loopback");
  brain.expect("net-dialed");
  brain.send("net-stream-open", Json{{"conn_id", 1}});
  const auto stream = brain.expect("net-stream-opened")["stream_id"].get<std::uint64_t>();

  struct Row {
    const char* name;
    std::uint64_t stream_id;
    std::string data_b64;
    std::optional<std::uint64_t> op_id;  // the in-place send's; the general one's is 100 more
    std::optional<std::string> send_error;
    std::string answer;  // the kind of the reply, or an error's text; empty: no reply
  };
  // Undecodable data is refused before the journal is entered, so its error has no
  // "net-stream-send failed: " in front even with an op_id. Errors from the host do get it when
  // there is an op_id.
  const Row rows[] = {
      {"a plain send answers nothing", stream, "aGk=", std::nullopt, std::nullopt, ""},
      {"a journaled send answers net-sent", stream, "aGk=", 1, std::nullopt, "net-sent"},
      {"bad base64", stream, "a", std::nullopt, std::nullopt,
       "bad net-stream-send base64: " + b64_error("a")},
      {"bad base64 with an op_id", stream, "aGk", 2, std::nullopt,
       "bad net-stream-send base64: " + b64_error("aGk")},
      {"an unknown stream", 42, "", std::nullopt, std::nullopt, "no such stream 42"},
      {"an unknown stream inside the journal", 42, "", 3, std::nullopt,
       "net-stream-send failed: no such stream 42"},
      {"a failing send", stream, "aGk=", std::nullopt, "stream reset by peer",
       "stream reset by peer"},
      {"a failing send inside the journal", stream, "aGk=", 4, "stream reset by peer",
       "net-stream-send failed: stream reset by peer"},
  };
  for (const Row& row : rows) {
    {
      // Reset for each row, so a scripted failure or sent bytes from one row do not reach the
      // next. Both variants of a row run under the same send_error.
      std::lock_guard lock(net_->mutex);
      net_->send_error = row.send_error;
      net_->sent.clear();
    }
    for (bool in_place : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (in_place ? ", read in place" : ", reordered"));
      // The variants need different keys: if the in-place send finished key 1, a reordered send
      // with key 1 would be answered applied_now false without running. It uses 101 instead.
      const auto op_id =
          row.op_id ? std::optional(*row.op_id + (in_place ? 0 : 100)) : std::nullopt;
      if (in_place) {
        brain.send_bytes(in_place_send_frame(row.stream_id, row.data_b64, op_id, false));
      } else {
        brain.send("net-stream-send", reordered_send(row.stream_id, row.data_b64, op_id, false));
      }
      brain.send("net-status");  // its reply marks the end of whatever the send answered
      if (row.answer == "net-sent") {
        EXPECT_EQ(brain.expect("net-sent"),
                  Json({{"stream_id", row.stream_id}, {"op_id", *op_id}, {"applied_now", true}}));
      } else if (!row.answer.empty()) {
        EXPECT_EQ(brain.expect_error(), row.answer);
      }
      brain.expect("net-status-reply");
    }
    std::lock_guard lock(net_->mutex);
    // A row that succeeds delivers "hi" once per reader, hence "hihi". Rows with a scripted error,
    // undecodable data or an unknown stream must deliver nothing.
    EXPECT_EQ(net_->sent, row.send_error || row.answer.starts_with("bad") || row.stream_id != stream
                              ? ""
                              : "hihi");
  }
}

}  // namespace
// Covers each outcome as exact text, including classes the broker test above does not go through.
TEST(PairJoin, ReplyFromTheOutcome) {
  using E = PairJoinError;
  struct Row {
    PairJoinOutcome outcome;
    std::string want;
  };
  const std::vector<Row> rows = {
      {std::string("joined subnet 'lab'"), R"({"ok":true,"detail":"joined subnet 'lab'"})"},
      {std::unexpected(E{E::WrongCode{}}),
       R"x({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})x"},
      {std::unexpected(
           E{E::Refused{pairing::RateLimitError{pairing::RateLimitError::RetryIn{30}}}}),
       "{\"ok\":false,\"class\":\"rate-limited\",\"retry_after_secs\":30,\"detail\":\"rate-limited "
       "\u2014 retry in 30s\"}"},
      {std::unexpected(E{E::Refused{pairing::RateLimitError{pairing::RateLimitError::Busy{}}}}),
       R"({"ok":false,"class":"rate-limited","detail":"responder busy with another ceremony"})"},
      {std::unexpected(E{E::NoSeedHolder{"none"}}),
       R"({"ok":false,"class":"no-seed-holder","detail":"no seed-holder found: none"})"},
      {std::unexpected(E{E::UnknownSubnet{"x"}}),
       R"({"ok":false,"class":"unknown-subnet","detail":"responder holds no subnet 'x'"})"},
      {std::unexpected(E{E::ClockSkew{}}),
       "{\"ok\":false,\"class\":\"clock-skew\",\"detail\":\"TOTP step rejected \u2014 check this "
       "machine's clock\"}"},
      {std::unexpected(E{E::Other{"odd"}}), R"({"ok":false,"class":"other","detail":"odd"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(base::to_json_text(pair_join_reply(row.outcome)), row.want);
  }
}

}  // namespace yav::broker
