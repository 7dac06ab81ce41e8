// The broker's network commands end to end: two nodes in one process, each a net host on loopback
// and a broker on a private socket, driven by brains over real sockets.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/unique_fd.hpp"
#include "broker/tests/broker_support.hpp"
#include "daemon/tests/node_support.hpp"
#include "nethost/quic_net_host.hpp"
#include "nethost/tests/nethost_support.hpp"
#include "wire/codec.hpp"
#include "wire/stream_frame.hpp"

namespace yav::daemon {
namespace {

using namespace std::chrono_literals;
using base::Json;
using broker::testing::TestBrain;
using nethost::testing::pattern;

using testing::Node;
using testing::start_node;

// Reads one stream's frames up to its end and returns the joined bytes. Data frames must be
// numbered from 0 without gaps, and the end frame's next_seq must equal their count: frames 0, 1
// and 2 are followed by an end with next_seq 3. If the connection yields no frame, the test is
// marked failed, the bytes so far are returned and `next_seq` keeps its old value.
std::vector<std::uint8_t> received_bytes(TestBrain& brain, std::uint64_t stream_id,
                                         std::uint64_t& next_seq) {
  std::vector<std::uint8_t> all;
  std::uint64_t expected = 0;
  for (;;) {
    auto frame = brain.next();
    if (!frame) {
      ADD_FAILURE() << "no frame: " << frame.error().text;
      return all;
    }
    if (frame->kind == "net-stream-eof") {
      EXPECT_EQ(frame->payload.at("stream_id"), stream_id);
      next_seq = frame->payload.at("next_seq").get<std::uint64_t>();
      EXPECT_EQ(next_seq, expected);
      return all;
    }
    // EXPECT_ rather than ASSERT_, because ASSERT_ macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_EQ(frame->kind, "net-stream-data");
    EXPECT_EQ(frame->payload.at("stream_id"), stream_id);
    EXPECT_EQ(frame->payload.at("seq"), expected);
    ++expected;
    auto bytes = base::decode_b64(frame->payload.at("data_b64").get<std::string>());
    EXPECT_TRUE(bytes);
    if (bytes) all.insert(all.end(), bytes->begin(), bytes->end());
  }
}

// Walks one connection from dial to answer, with B as the requester and A as the serving side. The
// steps build on each other: the ids expected later (connection 1, stream 1) hold because each
// node has opened nothing before.
TEST(NetHostThroughBroker, TheNetworkCommandsRunEndToEnd) {
  Node a = start_node("a");
  Node b = start_node("b");
  ASSERT_TRUE(a.broker && b.broker);
  // Presence gets a connection of its own, so its events cannot land between the replies that
  // brain_a waits for.
  TestBrain brain_a(a.socket), presence_a(a.socket), brain_b(b.socket);

  brain_a.send("net-status");
  EXPECT_EQ(
      brain_a.expect("net-status-reply"),
      (Json{{"enabled", true}, {"node_id_hex", a.node_id}, {"addr", a.addr}, {"conn_count", 0}}));

  // Subscribed before the dial; the first connection is then expected as event 0.
  presence_a.send("net-presence-subscribe", Json{{"from_seq", 0}});

  // One op_id, one dial: the repeat answers from the op map without dialing again.
  brain_b.send("net-dial", Json{{"addr", a.addr}, {"op_id", 7}});
  Json dialed = brain_b.expect("net-dialed");
  EXPECT_EQ(dialed.at("conn_id"), 1);
  EXPECT_EQ(dialed.at("remote_id_hex"), a.node_id);
  EXPECT_EQ(dialed.at("op_id"), 7);
  EXPECT_EQ(dialed.at("applied_now"), true);
  // The reply names the address dialed, which here is the first of A's direct addresses, not the
  // whole list.
  EXPECT_EQ(dialed.at("remote_addr"),
            (Json{{"node_id", a.node_id},
                  {"relay_url", nullptr},
                  {"direct_addresses", Json::array({a.addr["direct_addresses"][0]})}}));
  brain_b.send("net-dial", Json{{"addr", a.addr}, {"op_id", 7}});
  Json again = brain_b.expect("net-dialed");
  EXPECT_EQ(again.at("conn_id"), 1);
  EXPECT_EQ(again.at("applied_now"), false);
  // The repeat's applied_now is a claim by the broker; the net host's own count confirms that no
  // second connection was made.
  EXPECT_EQ(b.net->conn_count(), 1u);

  EXPECT_EQ(
      presence_a.expect("net-presence-event"),
      (Json{{"seq", 0}, {"kind", "connected"}, {"conn_id", 1}, {"remote_id_hex", b.node_id}}));

  brain_b.send("net-stream-open", Json{{"conn_id", 1}, {"op_id", 8}});
  EXPECT_EQ(brain_b.expect("net-stream-opened"),
            (Json{{"stream_id", 1}, {"conn_id", 1}, {"op_id", 8}, {"applied_now", true}}));

  // The 200,000 bytes go out as 70,000 and then 130,000, so the receiver must join two sends in
  // order. The first send has no op_id and no answer is expected for it: the next frame B reads is
  // already the "net-sent" for op_id 9.
  const auto sent = pattern(200'000);
  const auto half = sent.begin() + 70'000;
  brain_b.send(
      "net-stream-send",
      Json{{"stream_id", 1}, {"data_b64", base::encode_b64(std::span(sent.begin(), half))}});
  brain_b.send("net-stream-send", Json{{"stream_id", 1},
                                       {"data_b64", base::encode_b64(std::span(half, sent.end()))},
                                       {"op_id", 9},
                                       {"finish", true}});
  EXPECT_EQ(brain_b.expect("net-sent"),
            (Json{{"stream_id", 1}, {"op_id", 9}, {"applied_now", true}}));

  // The serving side finds the stream in the listing, then subscribes from its start.
  Json listed;
  // B's "net-sent" does not show that A has received everything, so the listing is polled until
  // A's side reports the stream finished. Every poll reads its own reply, which leaves none behind
  // for the later expectations.
  ASSERT_TRUE(nethost::testing::eventually([&] {
    brain_a.send("net-streams");
    listed = brain_a.expect("net-streams-reply");
    return listed.at("streams").size() == 1 && listed["streams"][0].at("finished") == true;
  }));
  const Json info = listed["streams"][0];
  EXPECT_EQ(info.at("stream_id"), 1);
  EXPECT_EQ(info.at("conn_id"), 1);
  EXPECT_EQ(info.at("remote_id_hex"), b.node_id);
  EXPECT_EQ(info.at("initiated_locally"), false);

  // The stream has already ended by now, so this reads stored frames from 0 on, and their count
  // must match the next_seq the listing gave.
  brain_a.send("net-stream-subscribe", Json{{"stream_id", 1}, {"from_seq", 0}});
  std::uint64_t next_seq = 0;
  EXPECT_EQ(received_bytes(brain_a, 1, next_seq), sent);
  EXPECT_EQ(next_seq, info.at("next_seq").get<std::uint64_t>());

  // The serving side answers on the same stream; the requester was subscribed first and sees
  // the answer live.
  brain_b.send("net-stream-subscribe", Json{{"stream_id", 1}, {"from_seq", 0}});
  const auto answer = pattern(90'000, 3);
  brain_a.send("net-stream-send",
               Json{{"stream_id", 1}, {"data_b64", base::encode_b64(answer)}, {"finish", true}});
  // The answer is numbered from 0 again, because the two directions of a stream are counted
  // separately.
  EXPECT_EQ(received_bytes(brain_b, 1, next_seq), answer);

  brain_b.send("net-status");
  EXPECT_EQ(brain_b.expect("net-status-reply").at("conn_count"), 1);
}

// Sends failing commands over one connection and compares the exact error texts. Sharing the
// connection is part of the check: a row can pass only if the errors before it left the connection
// usable.
TEST(NetHostThroughBroker, FailuresAnswerWithTheirTextsAndTheConnectionGoesOn) {
  // The short 300 ms bound keeps the two dials that must time out from slowing the test, and it
  // appears in their expected text.
  Node node = start_node("a", nethost::testing::loopback_config(300ms));
  ASSERT_TRUE(node.broker);
  TestBrain brain(node.socket);

  nethost::testing::SilentPeer silent;
  const Json nobody = quic::endpoint_addr_to_json(silent.addr());

  // Rows with an op_id pass through the journal, which puts the command's kind before the error:
  // "no such stream 43" becomes "net-stream-send failed: no such stream 43". Rows without one
  // expect the bare text. The op_ids differ, so no row is answered from another's result.
  const struct {
    const char* name;
    std::string_view kind;
    Json payload;
    std::string error;
  } rows[] = {
      {"a dial to a silent peer outlives the bound", "net-dial", Json{{"addr", nobody}},
       nethost::quic_op_bound_text(300ms)},
      {"the same inside the journal", "net-dial", Json{{"addr", nobody}, {"op_id", 1}},
       "net-dial failed: " + nethost::quic_op_bound_text(300ms)},
      {"an unknown connection", "net-stream-open", Json{{"conn_id", 42}}, "no such conn 42"},
      {"an unknown stream", "net-stream-send", Json{{"stream_id", 43}, {"data_b64", "AA=="}},
       "no such stream 43"},
      {"an unknown stream inside the journal", "net-stream-send",
       Json{{"stream_id", 43}, {"data_b64", "AA=="}, {"op_id", 2}},
       "net-stream-send failed: no such stream 43"},
      {"subscribing to an unknown stream", "net-stream-subscribe",
       Json{{"stream_id", 44}, {"from_seq", 0}}, "no such stream 44"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    brain.send(row.kind, row.payload);
    EXPECT_EQ(brain.expect_error(), row.error);
  }
  // The dials that timed out must not leave a half-made connection in the count.
  brain.send("net-status");
  EXPECT_EQ(brain.expect("net-status-reply").at("conn_count"), 0);

  // A responder the endpoint knows no address for: the join's answer, not a command error.
  const std::string unknown_id(64, '0');
  brain.send("pair-join", Json{{"subnet", "lab"},
                               {"code", "123456"},
                               {"responder_addr", Json{{"node_id", unknown_id},
                                                       {"relay_url", nullptr},
                                                       {"direct_addresses", Json::array()}}}});
  EXPECT_EQ(brain.expect("pair-joined"),
            (Json{{"ok", false},
                  {"class", "no-seed-holder"},
                  {"detail",
                   "no seed-holder found: connect failed: no address known for " + unknown_id}}));
}

// Runs both ends of a stream inside one node. Both ends sit in the same stream table under
// different ids, so the requester works on stream 2 and the server on stream 1, and bytes sent on
// one must come out of the other.
TEST(NetHostThroughBroker, ALoopbackStreamServesItsFarEndLikeAPeersStream) {
  Node node = start_node("a");
  ASSERT_TRUE(node.broker);
  TestBrain requester(node.socket), server(node.socket);

  requester.send("net-dial-loopback");
  // The remote id is the node's own, and there is no remote address because nothing was dialed
  // over the network. The request had no op_id, so the reply has none either.
  EXPECT_EQ(requester.expect("net-dialed"), (Json{{"conn_id", 1},
                                                  {"remote_id_hex", node.node_id},
                                                  {"applied_now", true},
                                                  {"remote_addr", nullptr}}));
  requester.send("net-stream-open", Json{{"conn_id", 1}});
  // The id is 2 because the far end of the same stream is expected to have taken 1.
  EXPECT_EQ(requester.expect("net-stream-opened"),
            (Json{{"stream_id", 2}, {"conn_id", 1}, {"applied_now", true}}));
  requester.send("net-stream-subscribe", Json{{"stream_id", 2}, {"from_seq", 0}});
  const auto request = pattern(100);
  requester.send("net-stream-send",
                 Json{{"stream_id", 2}, {"data_b64", base::encode_b64(request)}, {"finish", true}});

  server.send("net-streams");
  const Json streams = server.expect("net-streams-reply").at("streams");
  // Fatal on a mismatch, since the lines below index both entries.
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].at("stream_id"), 1);
  EXPECT_EQ(streams[0].at("initiated_locally"), false);
  EXPECT_EQ(streams[0].at("remote_id_hex"), node.node_id);
  EXPECT_EQ(streams[1].at("stream_id"), 2);
  EXPECT_EQ(streams[1].at("initiated_locally"), true);

  server.send("net-stream-subscribe", Json{{"stream_id", 1}, {"from_seq", 0}});
  std::uint64_t next_seq = 0;
  EXPECT_EQ(received_bytes(server, 1, next_seq), request);
  const auto reply = pattern(150'000, 1);
  // The requester's finish ended only its own direction, so the server can still send on the
  // stream.
  server.send("net-stream-send",
              Json{{"stream_id", 1}, {"data_b64", base::encode_b64(reply)}, {"finish", true}});
  EXPECT_EQ(received_bytes(requester, 2, next_seq), reply);
}

// The frame a transfer's brain writes for a send, which the broker reads in place.
std::string send_frame(std::uint64_t stream_id, std::span<const std::uint8_t> data, bool finish) {
  std::string frame;
  // Without an op_id a successful send gets no reply, so only failed sends show up among the
  // answers the test collects.
  EXPECT_TRUE(wire::encode_stream_send_frame(frame, stream_id, data, std::nullopt, finish));
  return frame;
}

// The kinds and error texts a brain reads up to the reply to "net-status".
std::vector<std::string> answers_up_to_status(TestBrain& brain) {
  std::vector<std::string> seen;
  for (;;) {
    auto frame = brain.next();
    if (!frame) {
      ADD_FAILURE() << "no frame: " << frame.error().text;
      return seen;
    }
    // The status request is written after the sends, so its reply marks the point where their
    // answers are complete. Without it, a reader could not tell a silent success from an answer
    // still to come.
    if (frame->kind == "net-status-reply") return seen;
    seen.push_back(frame->kind == "error" ? frame->payload.at("message").get<std::string>()
                                          : frame->kind);
  }
}

// Sends read one after another from the socket run while the broker reads on; they must land
// and answer exactly as when each one is sent alone and answered before the next.
TEST(NetHostThroughBroker, SendsInARowLandAndAnswerAsSendsOneAtATime) {
  Node a = start_node("a");
  Node b = start_node("b");
  ASSERT_TRUE(a.broker && b.broker);
  TestBrain brain_a(a.socket), brain_b(b.socket);
  brain_b.send("net-dial", Json{{"addr", a.addr}});
  const auto conn = brain_b.expect("net-dialed").at("conn_id").get<std::uint64_t>();

  const auto first = pattern(100'000, 1);
  const auto second = pattern(70'000, 2);
  const auto late = pattern(10, 3);
  // A stream's sends, one to a stream that does not exist and one after the finish among them.
  const auto frames = [&](std::uint64_t stream) {
    // Two good sends of 100,000 and 70,000 bytes, with a failing one after each: stream 999 does
    // not exist, and the last send follows the finish. The failures stand between and behind the
    // good sends, so wrong ordering would show in the answers or in the bytes.
    return std::vector<std::string>{send_frame(stream, first, false), send_frame(999, late, false),
                                    send_frame(stream, second, true),
                                    send_frame(stream, late, false)};
  };
  std::string status;
  {
    auto encoded = wire::encode_frame(wire::new_envelope("net-status", Json()));
    ASSERT_TRUE(encoded);
    status = *encoded;
  }

  std::vector<std::vector<std::string>> answers;
  std::optional<std::uint64_t> far;  // the far end's stream of the round before
  // Both rounds use the same connection but open a new stream, since the finish in the first round
  // closes that one for sending.
  for (const bool in_a_row : {true, false}) {
    SCOPED_TRACE(in_a_row ? "in a row" : "one at a time");
    brain_b.send("net-stream-open", Json{{"conn_id", conn}});
    const auto stream = brain_b.expect("net-stream-opened").at("stream_id").get<std::uint64_t>();
    std::vector<std::string> seen;
    if (in_a_row) {
      std::string burst;
      for (const auto& frame : frames(stream)) burst += frame;
      // One write holds all the sends and the status request, so the broker can find further
      // frames waiting while it still works on an earlier one.
      brain_b.send_bytes(burst + status);
      seen = answers_up_to_status(brain_b);
    } else {
      for (const auto& frame : frames(stream)) {
        // A status request after every send forces its answer out before the next send is written.
        brain_b.send_bytes(frame + status);
        for (auto& answer : answers_up_to_status(brain_b)) seen.push_back(std::move(answer));
      }
    }
    answers.push_back(seen);
    // Four sends give two answers, both errors: one for stream 999 and one for the send after the
    // finish.
    EXPECT_EQ(seen.size(), 2u);
    if (!seen.empty()) {
      EXPECT_EQ(seen[0], "no such stream 999");
    }

    // The far end holds both parts in order, then the end. Its first stream may well be 0.
    std::optional<std::uint64_t> found;
    ASSERT_TRUE(nethost::testing::eventually([&] {
      brain_a.send("net-streams");
      // Held by name: a loop over a member of the temporary reply would read freed memory.
      const Json reply = brain_a.expect("net-streams-reply");
      for (const auto& info : reply.at("streams")) {
        const auto id = info.at("stream_id").get<std::uint64_t>();
        // A still lists the finished stream of the first round, so the second round accepts only a
        // higher id. Otherwise it could read the old stream, whose bytes are the same, and pass
        // without checking anything.
        if (info.at("finished") == true && (!far || id > *far)) {
          found = id;
          return true;
        }
      }
      return false;
    }));
    far = found;
    brain_a.send("net-stream-subscribe", Json{{"stream_id", *far}, {"from_seq", 0}});
    std::uint64_t next_seq = 0;
    // The expected 170,000 bytes leave out the 10 late ones, so a send accepted after the finish
    // would be noticed.
    auto whole = first;
    whole.insert(whole.end(), second.begin(), second.end());
    EXPECT_EQ(received_bytes(brain_a, *far, next_seq), whole);
  }
  // The text of the second error is not spelled out; it only has to be the same in both rounds.
  EXPECT_EQ(answers[0], answers[1]);
}

}  // namespace
}  // namespace yav::daemon
