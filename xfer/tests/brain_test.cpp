/*
 * Drives a BrainClient against a scripted peer and checks what it returns, drops, refuses and
 * writes. The scripted tests run on one thread over a Unix socket pair: the peer queues its frames
 * first and the client reads them afterwards, so a reply is queued before the request that wants
 * it, and a read with nothing queued would block. A table of steps covers the sequence counters,
 * and separate tests cover decoding and waiting for replies. The remaining tests connect by name,
 * among them one against a forked process that listens as another user, or talk to a session
 * broker that runs shell commands.
 */
#include "xfer/brain.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/base64.hpp"
#include "broker/tests/session_support.hpp"
#include "wire/codec.hpp"
#include "wire/kinds.hpp"
#include "wire/transport.hpp"

namespace yav::xfer {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The broker's end of a socket pair whose other end is a BrainClient.
class FakeBroker {
 public:
  // Returns both ends with the greeting already consumed, so the first frame a test reads is its
  // own request. The client is built before the peer reads anything, which works because the
  // greeting waits in the socket's buffer and `over` needs no answer to it.
  static std::pair<FakeBroker, BrainClient> connect() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto client = BrainClient::over(wire::IpcStream(base::UniqueFd(fds[0])), 1);
    EXPECT_TRUE(client);
    auto halves = wire::IpcStream(base::UniqueFd(fds[1])).split();
    EXPECT_TRUE(halves);
    FakeBroker broker(std::move(halves->first), std::move(halves->second));
    const auto hello = broker.read();
    EXPECT_EQ(hello.kind, "hello");
    EXPECT_EQ(hello.payload, base::Json::parse(R"({"protocol_version":1,"role":"brain"})"));
    return {std::move(broker), std::move(*client)};
  }

  void send(const wire::Envelope& envelope) { ASSERT_TRUE(write_frame(writer_, envelope)); }
  // A frame of any text, for layouts the broker's own writer never produces.
  void send_text(std::string_view text) {
    // The header is the text's length, highest byte first: 300 bytes give 0, 0, 1, 44. The length
    // is written by hand because the text need not be JSON at all.
    std::string frame(wire::kFrameHeaderLen, '\0');
    const auto len = text.size();
    frame[0] = static_cast<char>(len >> 24);
    frame[1] = static_cast<char>(len >> 16);
    frame[2] = static_cast<char>(len >> 8);
    frame[3] = static_cast<char>(len);
    frame += text;
    ASSERT_TRUE(writer_.write_all(std::as_bytes(std::span(frame.data(), frame.size()))));
  }
  void data(std::uint64_t stream, std::uint64_t seq, std::string_view payload) {
    send(wire::net_stream_data_envelope(stream, seq, bytes(payload)));
  }
  wire::Envelope read() {
    auto envelope = read_frame(reader_);
    EXPECT_TRUE(envelope) << envelope.error().text;
    // A failed read is reported above and gives an empty envelope, so the caller's comparisons
    // fail instead of reading a missing value.
    return envelope ? std::move(*envelope) : wire::Envelope{};
  }
  // The text of the next frame exactly as the client wrote it.
  std::string read_text() {
    // Comparing the raw text also pins the order of the fields and which of them are left out,
    // which a comparison of parsed JSON would not show.
    std::array<std::byte, wire::kFrameHeaderLen> header;
    EXPECT_TRUE(reader_.read_exact(header));
    std::string text(*wire::frame_text_len(header), '\0');
    EXPECT_TRUE(reader_.read_exact(std::as_writable_bytes(std::span(text.data(), text.size()))));
    return text;
  }
  // Ends only the sending direction: frames already queued can still be read before the client
  // meets the end. `reader_` stays open, so a request made after this can still be sent and fails
  // while waiting for its reply.
  void close() { writer_.shutdown(); }

 private:
  FakeBroker(wire::IpcReadHalf reader, wire::IpcWriteHalf writer)
      : reader_(std::move(reader)), writer_(std::move(writer)) {}
  wire::IpcReadHalf reader_;
  wire::IpcWriteHalf writer_;
};

// An event or error in a few words, so a table can say what each read must give.
std::string describe(const base::IoResult<BrainEvent>& got) {
  // The prefix keeps a failed read apart from an error the broker sent as an event, which reads
  // "broker error ...".
  if (!got) return "error: " + got.error().text;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, brain_event::NetStreamData>) {
          return "data " + std::to_string(e.stream_id) + "/" + std::to_string(e.seq) + " " +
                 std::string(e.data.begin(), e.data.end());
        } else if constexpr (std::is_same_v<T, brain_event::Output>) {
          return "output " + std::to_string(e.session_id) + "/" + std::to_string(e.seq) + " " +
                 std::string(e.data.begin(), e.data.end());
        } else if constexpr (std::is_same_v<T, brain_event::NetPresence>) {
          return "presence " + std::to_string(e.seq);
        } else if constexpr (std::is_same_v<T, brain_event::NetStreamEof>) {
          return "eof " + std::to_string(e.stream_id) + "/" + std::to_string(e.next_seq);
        } else if constexpr (std::is_same_v<T, brain_event::Error>) {
          return "broker error " + e.message;
        } else if constexpr (std::is_same_v<T, brain_event::Other>) {
          return "other " + e.envelope.kind;
        } else {
          // The remaining alternatives share one word, so a table cannot tell them apart; one that
          // a case must recognise needs a branch above.
          return "event";
        }
      },
      *got);
}

// Session 4 is the default, which is why the expected texts of cases that name no session read
// "output 4/...".
wire::Envelope output(std::uint64_t seq, std::string_view data, std::uint64_t session = 4) {
  return wire::output_envelope(session, seq, bytes(data));
}
// Only the seq varies: the presence cases test numbering, so the other fields are fixed filler.
wire::Envelope presence(std::uint64_t seq) {
  return net_presence_envelope(wire::NetPresenceEvent{seq, "connected", 1, std::string(64, 'a')});
}

// One step of a seq case: a frame the broker sends, a subscription the brain makes, or the
// description of what the next read gives.
struct Step {
  enum class Op { frame, raw, subscribe, replay, expect } op;
  // Which fields count depends on `op`: `frame` uses `envelope`, `raw` and `expect` use `text`,
  // and `subscribe` and `replay` use `stream` and `from`. The helpers below fill the others with
  // empty values.
  wire::Envelope envelope;
  std::string text;
  std::uint64_t stream = 0;
  std::uint64_t from = 0;
};
Step frame(wire::Envelope e) { return {Step::Op::frame, std::move(e), {}, 0, 0}; }
// The text goes out byte for byte, so a case can choose its field order, spacing, escapes and
// broken base64.
Step raw(std::string text) { return {Step::Op::raw, {}, std::move(text), 0, 0}; }
Step subscribe(std::uint64_t stream, std::uint64_t from) {
  return {Step::Op::subscribe, {}, {}, stream, from};
}
// Puts the same request on the wire as `subscribe`; the difference lies in the client, which lets
// a replay's first event come later than `from`.
Step replay(std::uint64_t stream, std::uint64_t from) {
  return {Step::Op::replay, {}, {}, stream, from};
}
// Reads one event, and the client skips duplicates on the way to it, so a dropped frame gets no
// `expect` of its own.
Step expect(std::string what) { return {Step::Op::expect, {}, std::move(what), 0, 0}; }
Step data(std::uint64_t stream, std::uint64_t seq, std::string_view payload) {
  return frame(wire::net_stream_data_envelope(stream, seq, bytes(payload)));
}

// Each case is a script run from top to bottom. Frames wait in the socket until an `expect` reads,
// so a case may send several before it looks at the first. A drop shows as fewer expectations than
// frames: in the first case three data frames meet two expectations, and "data 1/1 b" follows
// "data 1/0 a" directly. Frames left unread at the end of a case are not checked, so a case that
// must prove a drop needs an accepted event after it.
TEST(BrainClientSeq, DuplicatesGapsBaselinesAndReplays) {
  // The largest seq has no next value to wait for. The last case subscribes at it and sends it
  // twice; both reads give the overflow error, so the counter neither wraps to 0 nor treats the
  // second frame as a duplicate.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    // The position of a `subscribe` or `replay` matters, since it resets what the client wants at
    // that moment. In the case that subscribes again, both first events are read before the second
    // subscription; left unread until after it, they would be judged by the new counter.
    std::vector<Step> steps;
  };
  // The rule traced through the cases: a seq below the wanted one is dropped, the wanted one is
  // returned and raises the counter, and a higher one is an error that leaves the counter. Wanting
  // 0, a seq of 2 fails twice and 0 still passes. The seq is judged before the base64: bad data at
  // the wanted seq fails and still uses it up, while bad data in a duplicate is dropped and past a
  // gap reports the gap. After a replay from 3, seq 1 is dropped, 4 is taken as the start, and 6
  // fails because 5 is wanted.
  const std::vector<Case> cases = {
      {"a duplicate is dropped and the next accepted event returned",
       {subscribe(1, 0), data(1, 0, "a"), data(1, 0, "a"), data(1, 1, "b"), expect("data 1/0 a"),
        expect("data 1/1 b")}},
      {"a gap leaves the counter: the same seq fails again, the wanted one still passes",
       {subscribe(1, 0), data(1, 2, "c"), data(1, 2, "c"), data(1, 0, "a"),
        expect("error: stream 1 gap: got seq 2 want 0"),
        expect("error: stream 1 gap: got seq 2 want 0"), expect("data 1/0 a")}},
      {"an unsubscribed stream takes its first event as the baseline",
       {data(9, 5, "x"), data(9, 6, "y"), data(9, 8, "z"), expect("data 9/5 x"),
        expect("data 9/6 y"), expect("error: stream 9 gap: got seq 8 want 7")}},
      {"streams keep counters of their own",
       {subscribe(1, 0), subscribe(2, 3), data(2, 3, "b"), data(1, 0, "a"), data(2, 3, "b"),
        data(1, 1, "c"), expect("data 2/3 b"), expect("data 1/0 a"), expect("data 1/1 c")}},
      {"a new subscription from 0 accepts the replay again",
       {subscribe(1, 0), data(1, 0, "a"), data(1, 1, "b"), expect("data 1/0 a"),
        expect("data 1/1 b"), subscribe(1, 0), data(1, 0, "a"), data(1, 1, "b"),
        expect("data 1/0 a"), expect("data 1/1 b")}},
      {"bad base64 advances the counter, so its resend is a duplicate",
       {subscribe(1, 0),
        raw(R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":1,"seq":0,"data_b64":"!!!!"}})"),
        data(1, 0, "a"), data(1, 1, "b"), expect("error: Invalid symbol 33, offset 0."),
        expect("data 1/1 b")}},
      {"bad base64 in the canonical layout too",
       {subscribe(1, 0),
        raw(R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":1,"seq":0,"data_b64":"YQ="}})"),
        data(1, 0, "a"), data(1, 1, "b"), expect("error: Invalid padding"), expect("data 1/1 b")}},
      {"an escape in the canonical layout is undone, as the general reader does",
       {subscribe(1, 0),
        raw(R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":1,"seq":0,"data_b64":"YQ\u003d\u003d"}})"),
        data(1, 1, "b"), expect("data 1/0 a"), expect("data 1/1 b")}},
      {"a duplicate with bad base64 is dropped unread",
       {subscribe(1, 0), data(1, 0, "a"),
        raw(R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":1,"seq":0,"data_b64":"!!!!"}})"),
        data(1, 1, "b"), expect("data 1/0 a"), expect("data 1/1 b")}},
      {"bad base64 past a gap is the gap",
       {subscribe(1, 0),
        raw(R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":1,"seq":3,"data_b64":"!!!!"}})"),
        data(1, 0, "a"), expect("error: stream 1 gap: got seq 3 want 0"), expect("data 1/0 a")}},
      {"another layout of stream data is read the general way, by the same rules",
       {subscribe(1, 0),
        raw(R"({"kind":"net-stream-data","payload":{"seq":0,"data_b64":"YQ==","stream_id":1},"protocol_version":1})"),
        raw(R"( {"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":1,"seq":0,"data_b64":"YQ=="}})"),
        raw(R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":1,"seq":1,"data_b64":"Yg==","x":0}})"),
        expect("data 1/0 a"), expect("data 1/1 b")}},
      {"eof leaves the stream counter alone",
       {subscribe(1, 0), data(1, 0, "a"), frame(wire::net_stream_eof_envelope(1, 1)),
        data(1, 1, "b"), expect("data 1/0 a"), expect("eof 1/1"), expect("data 1/1 b")}},
      {"output has no baseline: it must start at 0",
       {frame(output(5, "late")), frame(output(0, "first")), frame(output(0, "first")),
        frame(output(1, "second")), expect("error: output gap: got seq 5 want 0"),
        expect("output 4/0 first"), expect("output 4/1 second")}},
      {"every session numbers its output from 0, by the same rules",
       {frame(output(0, "a0")), frame(output(0, "b0", 9)), frame(output(1, "a1")),
        frame(output(0, "b0", 9)), frame(output(2, "b2", 9)), frame(output(1, "b1", 9)),
        expect("output 4/0 a0"), expect("output 9/0 b0"), expect("output 4/1 a1"),
        expect("error: output gap: got seq 2 want 1"), expect("output 9/1 b1")}},
      {"the first presence event is the baseline",
       {frame(presence(9)), frame(presence(9)), frame(presence(11)), frame(presence(10)),
        expect("presence 9"), expect("error: presence gap: got seq 11 want 10"),
        expect("presence 10")}},
      {"a replay may begin later than asked: its first event sets the counter",
       {replay(1, 0), data(1, 5, "f"), data(1, 6, "g"), data(1, 8, "h"), expect("data 1/5 f"),
        expect("data 1/6 g"), expect("error: stream 1 gap: got seq 8 want 7")}},
      {"a replay that begins where asked has no leeway left",
       {replay(1, 0), data(1, 0, "a"), data(1, 2, "c"), expect("data 1/0 a"),
        expect("error: stream 1 gap: got seq 2 want 1")}},
      {"an event older than the replay's start is a duplicate, not its beginning",
       {replay(1, 3), data(1, 1, "x"), data(1, 4, "d"), data(1, 6, "f"), expect("data 1/4 d"),
        expect("error: stream 1 gap: got seq 6 want 5")}},
      {"a subscription after a replay asks for its seq again",
       {replay(1, 0), subscribe(1, 0), data(1, 2, "c"),
        expect("error: stream 1 gap: got seq 2 want 0")}},
      {"the last seq of all has no successor",
       {subscribe(1, kMax), data(1, kMax, "a"), data(1, kMax, "a"),
        expect("error: stream 1 seq overflow at 18446744073709551615"),
        expect("error: stream 1 seq overflow at 18446744073709551615")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, so no counter or unread frame carries over into the next.
    auto [broker, brain] = FakeBroker::connect();
    for (const auto& step : c.steps) {
      switch (step.op) {
        case Step::Op::frame:
          broker.send(step.envelope);
          break;
        case Step::Op::raw:
          broker.send_text(step.text);
          break;
        case Step::Op::subscribe:
        case Step::Op::replay: {
          // ASSERT leaves the whole test here, not just the case, because later steps would run
          // against a subscription that was never made.
          ASSERT_TRUE(step.op == Step::Op::subscribe
                          ? brain.request_net_stream_subscribe(step.stream, step.from)
                          : brain.request_net_stream_replay(step.stream, step.from));
          // Reading the request at once checks it and keeps the peer's incoming side empty for the
          // next one. Both operations must give the same kind and payload.
          const auto sent = broker.read();
          EXPECT_EQ(sent.kind, "net-stream-subscribe");
          EXPECT_EQ(sent.payload,
                    base::Json({{"stream_id", step.stream}, {"from_seq", step.from}}));
          break;
        }
        case Step::Op::expect:
          // Blocks if the client drops a frame that the case expects to be returned, so such a
          // fault shows as a hanging test and not as a mismatch.
          EXPECT_EQ(describe(brain.next_event()), step.text);
          break;
      }
    }
  }
}

// The frames are queued in one go and read back in the same order, so each block of checks below
// belongs to the send at its position. Two of them are malformed on purpose, to show that the
// reads after them go on with the next frame.
TEST(BrainClientEvents, KindsDecodeIntoTheirAlternatives) {
  auto [broker, brain] = FakeBroker::connect();
  // A kind without an alternative of its own must arrive as `Other` with the envelope unchanged.
  broker.send(wire::brain_restarted_envelope(true));
  broker.send(wire::new_envelope("spawned", base::Json{{"session_id", 3}, {"pid", 77}}));
  // The same kind as the frame before but without `session_id`: the error must name the missing
  // field.
  broker.send(wire::new_envelope("spawned", base::Json{{"pid", 77}}));
  broker.send(
      wire::new_envelope("net-streams-reply", base::Json::parse(R"({"streams":[{"stream_id":2,
      "conn_id":1,"remote_id_hex":"ab","next_seq":4}]})")));
  broker.send(wire::error_envelope("no such stream"));
  // A well-framed text that does not parse. Its length is right, so the frame after it still
  // begins where the client looks for it.
  broker.send_text("not json");
  broker.send(wire::new_envelope("exit", base::Json{{"session_id", 3}, {"code", 0}}));

  auto other = brain.next_event();
  ASSERT_TRUE(other);
  ASSERT_TRUE(std::holds_alternative<brain_event::Other>(*other));
  EXPECT_EQ(std::get<brain_event::Other>(*other).envelope, wire::brain_restarted_envelope(true));

  auto spawned = brain.next_event();
  ASSERT_TRUE(spawned);
  EXPECT_EQ(std::get<brain_event::Spawned>(*spawned).pid, 77u);

  auto bad = brain.next_event();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, base::IoErrorKind::invalid_data);
  EXPECT_EQ(bad.error().text, "missing field `session_id`");

  auto streams = brain.next_event();
  ASSERT_TRUE(streams);
  // `list` refers into `streams`, which must outlive it.
  const auto& list = std::get<brain_event::NetStreams>(*streams).streams;
  ASSERT_EQ(list.size(), 1u);
  // The JSON above has only four of these fields; the two `false` values are what the decoder
  // gives for the absent ones.
  EXPECT_EQ(list[0], (wire::NetStreamInfo{2, 1, "ab", 4, false, false}));

  // In next_event an "error" is an event, not a failure.
  EXPECT_EQ(describe(brain.next_event()), "broker error no such stream");
  auto junk = brain.next_event();
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().kind, base::IoErrorKind::invalid_data);
  // Still usable after both errors.
  auto exit = brain.next_event();
  ASSERT_TRUE(exit);
  EXPECT_EQ(std::get<brain_event::Exit>(*exit).code, 0);

  // The queue is empty by now, so the next read meets the end of the stream, which is an error of
  // its own kind and not an event.
  broker.close();
  auto end = brain.next_event();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, base::IoErrorKind::unexpected_eof);
}

// Both replies are queued before the request is made. The wait must pass over op 6 and stop at op
// 7.
TEST(BrainClientRequests, SendWithOpIdWaitsForItsOwnNetSent) {
  auto [broker, brain] = FakeBroker::connect();
  broker.send(wire::new_envelope(
      "net-sent", base::Json{{"stream_id", 1}, {"op_id", 6}, {"applied_now", true}}));
  broker.send(wire::new_envelope(
      "net-sent", base::Json{{"stream_id", 2}, {"op_id", 7}, {"applied_now", true}}));
  const auto sent = brain.request_net_stream_send(1, bytes("hi"), 7, true);
  ASSERT_TRUE(sent) << sent.error().text;
  ASSERT_TRUE(sent->has_value());
  EXPECT_EQ((*sent)->op_id, 7u);
  // The matching reply names stream 2 although the request was for stream 1: the match goes by op
  // id alone.
  EXPECT_EQ((*sent)->stream_id, 2u);
  EXPECT_EQ(
      broker.read_text(),
      R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":1,"data_b64":"aGk=","op_id":7,"finish":true}})");
}

TEST(BrainClientRequests, SendWithoutOpIdReadsNothingAndTheErrorMeetsTheNextReader) {
  auto [broker, brain] = FakeBroker::connect();
  // Nothing is waiting on the socket: a read would block the test forever.
  const auto sent =
      brain.request_net_stream_send(5, std::string_view("line\n"), std::nullopt, false);
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->has_value());
  EXPECT_EQ(
      broker.read_text(),
      R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":5,"data_b64":"bGluZQo=","finish":false}})");
  // This error answers the send above, but that call has already returned. The next call that
  // waits for a reply takes it as its own failure, although a good status reply is queued right
  // behind it.
  broker.send(wire::error_envelope("no such stream: 5"));
  broker.send(wire::new_envelope("net-status-reply", base::Json{{"enabled", true}}));
  const auto status = brain.request_net_status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, base::IoErrorKind::other);
  EXPECT_EQ(status.error().text, "no such stream: 5");
  // The status request did go out before the wait failed; the send's frame was already taken by
  // `read_text`.
  EXPECT_EQ(broker.read().kind, "net-status");
}

// A wait for a reply discards the events it meets, but they still pass through the sequence
// counters. A caller that needs the data must therefore not make a waiting request between its
// reads.
TEST(BrainClientRequests, EventsReadDuringAWaitAreGoneForGood) {
  auto [broker, brain] = FakeBroker::connect();
  // From 0, the two data frames below raise the wanted seq to 2 while the status call looks for
  // its reply.
  ASSERT_TRUE(brain.request_net_stream_subscribe(1, 0));
  broker.data(1, 0, "a");
  broker.data(1, 1, "b");
  broker.send(wire::new_envelope(
      "net-status-reply",
      base::Json{{"enabled", true}, {"node_id_hex", "ab"}, {"addr", {{"x", 1}}}}));
  const auto status = brain.request_net_status();
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(status->node_id_hex, "ab");
  EXPECT_EQ(status->addr, (base::Json{{"x", 1}}));
  // The data read during the wait advanced the counter: its resend is a duplicate.
  broker.data(1, 1, "b");
  broker.data(1, 2, "c");
  EXPECT_EQ(describe(brain.next_event()), "data 1/2 c");
  // The peer has read nothing since the greeting, so both requests are still waiting here in the
  // order they were made.
  EXPECT_EQ(broker.read().kind, "net-stream-subscribe");
  const auto request = broker.read();
  EXPECT_EQ(request.kind, "net-status");
  EXPECT_TRUE(request.payload.is_null());
}

// Here the wait goes by the kind of reply, not by its op id. Each part queues its reply, makes the
// call and reads the request where it checks it.
TEST(BrainClientRequests, DialAndOpenTakeTheFirstReplyAndErrorsFailTheWait) {
  auto [broker, brain] = FakeBroker::connect();
  // The reply carries op 99 while the request below sends op 1; the dial must accept it all the
  // same.
  broker.send(wire::net_dialed_envelope(4, "cd", 99, false, base::Json()));
  const auto dialed = brain.request_net_dial(base::Json{{"node_id", "cd"}}, 1);
  ASSERT_TRUE(dialed) << dialed.error().text;
  EXPECT_EQ(dialed->conn_id, 4u);
  EXPECT_EQ(dialed->op_id, 99u);
  const auto dial = broker.read();
  EXPECT_EQ(dial.kind, "net-dial");
  EXPECT_EQ(dial.payload, base::Json::parse(R"({"addr":{"node_id":"cd"},"op_id":1})"));

  broker.send(
      wire::new_envelope("net-stream-opened", base::Json{{"stream_id", 8}, {"conn_id", 4}}));
  const auto opened = brain.request_net_stream_open(4, std::nullopt);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->stream_id, 8u);
  // Without an op id the field is absent from the payload, not null.
  EXPECT_EQ(broker.read().payload, base::Json::parse(R"({"conn_id":4})"));

  // Nothing in the error ties it to a request: whichever call is waiting when it arrives fails
  // with its text.
  broker.send(wire::error_envelope("no such conn: 5"));
  const auto refused = brain.request_net_stream_open(5, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "no such conn: 5");

  // An empty list is a successful answer and must not be taken for a missing one.
  broker.send(
      wire::new_envelope("net-streams-reply", base::Json{{"streams", base::Json::array()}}));
  const auto streams = brain.request_net_streams();
  ASSERT_TRUE(streams);
  EXPECT_TRUE(streams->empty());

  broker.close();
  const auto closed = brain.request_net_status();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, base::IoErrorKind::unexpected_eof);
}

TEST(BrainClientConnect, ANameNobodyListensOnIsTheConnectError) {
  // The process id keeps the name apart from those of other test runs on the machine. With nobody
  // bound to it the kernel refuses the connection, and that code must reach the caller unchanged.
  const auto client = brain_connect("yav-brain-test-nobody-" + std::to_string(::getpid()), 1);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().os_code, ECONNREFUSED);
}

// A listener that another user holds on `name`: a child that drops to `uid` binds and listens,
// then counts the bytes its first client sends until that client goes, and holds the name until
// the test lets it go. Only system calls run in the child, which shares the test's threads' heap.
class Squatter {
 public:
  static constexpr uid_t kUid = 65534;  // nobody

  explicit Squatter(const std::string& name) {
    // The address is built before the fork, because the child may not touch the heap that `name`
    // may live on.
    sockaddr_un addr{.sun_family = AF_UNIX};
    // The first byte of `sun_path` stays zero, which on Linux makes the name abstract: it has no
    // file and disappears with its last socket.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // The length must end with the name. In an abstract address every counted byte belongs to the
    // name, so passing the size of the whole struct would bind a different, zero-padded one.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    // `ready` carries the child's reports, one byte once it listens and later the eight bytes of
    // the count. Nothing is ever written to `release`; closing its write end is the signal.
    int ready[2], release[2];
    // An early return leaves `listening_` false and `pid_` at -1, so the test stops at its first
    // check and the destructor waits for nobody.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // The group goes first: once the user id is dropped, the process no longer has the right to
      // change its group.
      if (::setgid(kUid) != 0 || ::setuid(kUid) != 0) ::_exit(2);
      const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
          ::listen(listener, 8) != 0) {
        ::_exit(3);
      }
      std::uint64_t count = 0;
      (void)!::write(ready[1], &count, 1);
      pollfd wait{listener, POLLIN, 0};
      // Every wait in the child is bounded, so it ends by itself if the test never connects or
      // dies.
      if (::poll(&wait, 1, kBoundMs) != 1) ::_exit(4);
      const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      for (char buffer[256];;) {
        pollfd in{conn, POLLIN, 0};
        if (::poll(&in, 1, kBoundMs) != 1) ::_exit(5);
        const ssize_t n = ::read(conn, buffer, sizeof buffer);
        // Zero means that the client has closed its end; a read error ends the count in the same
        // way.
        if (n <= 0) break;
        count += static_cast<std::uint64_t>(n);
      }
      (void)!::write(ready[1], &count, sizeof count);
      // Closing the last write end of the pipe wakes this poll with a hangup. The child must have
      // closed its own copy of that end, or the hangup would never come.
      pollfd let_go{release[0], POLLIN, 0};
      (void)::poll(&let_go, 1, kBoundMs);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    reports_.reset(ready[0]);
    release_.reset(release[1]);
    std::uint8_t listening = 1;
    // False if the child failed to bind or exited: the pipe then ends without a byte and the read
    // returns 0 instead of 1.
    listening_ = read_bounded(&listening, 1);
  }
  ~Squatter() {
    // The release must come before `waitpid`; the other way round, the destructor would sit until
    // the child's own bound runs out.
    release_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  bool listening() const { return listening_; }
  // The bytes the first client sent, once it has gone; none when no report came in the bound.
  std::optional<std::uint64_t> bytes_received() {
    std::uint64_t count = 0;
    if (!read_bounded(&count, sizeof count)) return std::nullopt;
    return count;
  }

 private:
  static constexpr int kBoundMs = 10'000;

  bool read_bounded(void* out, std::size_t len) {
    pollfd in{reports_.get(), POLLIN, 0};
    // A hangup also makes poll return 1, so the length decides: an ended pipe reads 0 bytes and
    // counts as no report. The child's count is small enough for a pipe to take in one piece, so
    // one read gets it whole.
    return ::poll(&in, 1, kBoundMs) == 1 &&
           ::read(reports_.get(), out, len) == static_cast<ssize_t>(len);
  }

  pid_t pid_ = -1;
  base::UniqueFd reports_, release_;
  bool listening_ = false;
};

// The order matters: the squatter must be listening before the client connects, and it must still
// hold the name when the bind is tried at the end.
TEST(BrainClientConnect, AListenerOfAnotherUserIsRefusedBeforeAByteIsSent) {
  // The child can take on another user id only when the test runs as root, and the expected text
  // names uid 0.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const std::string name = "yav-brain-squat-" + std::to_string(::getpid());
  Squatter squatter(name);
  ASSERT_TRUE(squatter.listening());

  auto brain = brain_connect(name, 1);
  ASSERT_FALSE(brain);
  EXPECT_EQ(brain.error().kind, base::IoErrorKind::permission_denied);
  EXPECT_EQ(brain.error().text,
            "local socket " + name + " is held by uid 65534, not by this user (uid 0)");
  // This waits until the client's socket is closed, so the count is final. A missing report is an
  // empty optional, which is not equal to 0 and fails the check too.
  EXPECT_EQ(squatter.bytes_received(), 0u);

  // A broker that wants the name hears whose it is.
  auto listener = wire::IpcListener::bind(name);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().text,
            "local socket bind: Address already in use; " + name + " is held by uid 65534");
}

// Each session numbers its output from 0: a brain with two reads both in full.
TEST(BrainClientSessions, TwoSessionsOfOneBrainAreBothReadInFull) {
  auto running = broker::testing::start_session_broker("brain-two-sessions");
  auto stream = wire::connect_ipc(running.socket);
  ASSERT_TRUE(stream) << stream.error().text;
  // Bounds each read from the socket, so a silent broker gives an error and not a hang. It is set
  // before the stream is moved into the client.
  timeval bound{.tv_sec = broker::testing::kAnswerBound.count(), .tv_usec = 0};
  ASSERT_EQ(::setsockopt(stream->fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  auto brain = BrainClient::over(std::move(*stream), 1);
  ASSERT_TRUE(brain) << brain.error().text;
  for (const char* name : {"one", "two"}) {
    const std::string script = std::string("echo ") + name + "-first; echo " + name + "-last";
    // `send_request` is used so that nothing waits for the replies here: such a wait could discard
    // output that the loop below has to collect.
    ASSERT_TRUE(brain->send_request("spawn", broker::testing::sh_spawn(script)));
  }
  // Output is collected by session id, since the events of the two sessions may arrive interleaved
  // and in pieces of any size.
  std::map<std::uint64_t, std::string> screens;
  const auto complete = [&] {
    // Indexing creates an empty entry for a session that has sent nothing yet, so the search is
    // valid from the first round.
    return screens[1].find("-last") != std::string::npos &&
           screens[2].find("-last") != std::string::npos;
  };
  while (!complete()) {
    auto event = brain->next_event();
    ASSERT_TRUE(event) << event.error().text << " with " << screens[1] << " | " << screens[2];
    // Other events, such as the replies to the two spawns, also come through this loop and are
    // passed over.
    if (const auto* output = std::get_if<brain_event::Output>(&*event)) {
      screens[output->session_id].append(output->data.begin(), output->data.end());
    }
  }
  // One connection's commands run in order, so the first spawn is session 1.
  EXPECT_EQ(screens[1], "one-first\r\none-last\r\n");
  EXPECT_EQ(screens[2], "two-first\r\ntwo-last\r\n");
}

// One event object takes three reads in a row, the way a caller reuses its buffers. A long payload
// comes first, so that bytes left over from it would show in the next one.
TEST(BrainClientEvents, ReusedEventsKeepNoStaleData) {
  auto [broker, brain] = FakeBroker::connect();
  broker.data(3, 0, std::string(1000, 'x'));
  broker.data(3, 1, "y");
  broker.send(output(0, "z"));
  BrainEvent event;
  ASSERT_TRUE(brain.next_event_into(event));
  EXPECT_EQ(std::get<brain_event::NetStreamData>(event).data.size(), 1000u);
  // From 1000 bytes down to one: the comparison of the whole event fails if the old length or tail
  // survives.
  ASSERT_TRUE(brain.next_event_into(event));
  EXPECT_EQ(std::get<brain_event::NetStreamData>(event),
            (brain_event::NetStreamData{3, 1, bytes("y")}));
  // Now the kind changes as well, so the object must switch to another alternative and carry
  // nothing over from the stream data.
  ASSERT_TRUE(brain.next_event_into(event));
  EXPECT_EQ(std::get<brain_event::Output>(event), (brain_event::Output{4, 0, bytes("z")}));
}

}  // namespace
}  // namespace yav::xfer
