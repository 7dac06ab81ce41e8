/*
 * Runs join ceremonies between QUIC endpoints on loopback within one process and compares what the
 * joining side reports, word for word where the text is fixed. Most tests use a fixture that races
 * a scripted accept loop against `run_join_ceremony`, giving each connection the next scripted
 * answer, and captures stderr meanwhile. Others put rendezvous endpoints or the real responder
 * loop on the far side, or hold a store file's lock while the join tries to save. The endpoints
 * and in-memory stores are shared by the rows of a test, and the state root on disk is cleared
 * before each fixture test.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/endpoint.hpp"
#include "pairing/bytes.hpp"
#include "pairing/gate.hpp"
#include "pairing/joiner.hpp"
#include "pairing/meet.hpp"
#include "pairing/ratelimit.hpp"
#include "pairing/responder.hpp"
#include "pairing/responder_host.hpp"
#include "pairing/tests/wait_support.hpp"
#include "pairing/totp.hpp"
#include "proto/identity.hpp"
#include "quic/runtime.hpp"
#include "quic/task_set.hpp"
#include "store/file_lock.hpp"
#include "store/nodeid.hpp"
#include "store/perch.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

namespace yav::pairing {
namespace {

using namespace std::chrono_literals;

// A fixed ceremony clock, five seconds into its step: the joiner claims it, the scripted holder
// judges by it.
constexpr std::uint64_t kNow = 3000 * kTotpStepSecs + 5;

// The stored subnet and the codes typed by the fixture's joiners both come from this seed, so
// whether a code is right depends only on the step it was computed for.
const TotpSeed kSeed{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

// What the scripted holder does with one connection.
enum class Answer {
  Pair,         // the real responder ceremony, judged at kNow, with a limiter of its own
  CloseBusy,    // the gate is held: the Hello read, then the connection closed "pairing busy"
  Lock30,       // the limiter's lock-out of 30 s
  Lock1,        // the limiter's lock-out of 1 s
  LimiterBusy,  // the limiter's busy answer
  RefuseDial,   // the endpoint refuses the attempt with `Join::reason`
  CloseRoom,    // the Hello read, then the connection closed with code 0 and `Join::reason`, as
                // the holder's admission closes one to make room
};

// `lookup` publishes the endpoint in the state root's lookup folder and lets it dial by id alone.
quic::Endpoint bind_loopback(quic::Runtime& rt, std::size_t queue = 64, bool lookup = false) {
  quic::EndpointConfig config;
  // Each call makes a fresh identity, so endpoints bound in one test differ in node id and the
  // holder can tell its joiners apart.
  const proto::Identity identity = proto::generate_identity();
  config.secret_key = proto::secret_key_bytes(identity);
  config.alpns = {std::string(kPairAlpn)};
  config.bind = {.mode = net::BindMode::Loopback};
  config.relay = {.kind = net::RelayChoice::Kind::Disabled};
  config.transport = net::transport_config();
  config.max_pending_incoming = queue;
  config.no_mdns = !lookup;
  auto bound = quic::Endpoint::bind(rt.executor(), std::move(config));
  EXPECT_TRUE(bound.has_value()) << bound.error();
  return std::move(*bound);
}

// Holds both ends of a ceremony: `join` blocks the test thread while `serve` and the joiner run on
// `rt`. gtest builds a new object for each test, but the rows of one table share it, so `timings`,
// `reason` and the stores keep what an earlier row left in them.
class Join : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the deletion below is reached only when YAV_HOME is set.
    // The subnet is then added in memory; a test that needs it on disk has to call `save_subnets`
    // itself.
    if (std::getenv("YAV_HOME") == nullptr) GTEST_SKIP() << "needs YAV_HOME; run through ctest";
    std::filesystem::remove_all(store::identity_dir());
    (void)store::add_subnet(subnets, "lab", kSeed, 4);
  }

  // Plays one script entry on one connection. A refusal has to come before `accept`, while the
  // attempt is still pending; the other answers read the Hello first, so the joiner has already
  // spoken when it is turned away. Coroutine parameters taken by value live in its frame, which
  // keeps `incoming` valid across the awaits.
  quic::Task<bool> answer(quic::Incoming incoming, Answer how) {
    if (how == Answer::RefuseDial) {
      incoming.refuse(reason);
      co_return true;
    }
    auto conn = co_await incoming.accept();
    if (!conn) co_return false;
    auto received = co_await receive_hello(*conn);
    if (!received) co_return false;
    ReceivedHello& hello = *received;
    // The parameter `reason` hides the fixture's string of that name: here it is the abort's
    // numeric code. Code 2 carries seconds, so (2, 30) reaches the joiner as "rate-limited — retry
    // in 30s", while (1, 0) reads "responder busy with another ceremony" and gives no retry time.
    const auto limited = [&](std::uint8_t reason, std::uint64_t value) {
      return send_abort(hello.send, reason, value);
    };
    switch (how) {
      case Answer::Pair: {
        // A limiter per connection means that the first attempt's failed confirmation cannot count
        // against the retry. A lock-out appears only where the script sends one.
        RateLimiter limiter;
        (void)co_await admit_hello(hello.send, hello.recv, hello.joiner_key, std::move(hello.hello),
                                   net::endpoint_public_key(holder), subnets, holder_roster,
                                   limiter, kNow);
        break;
      }
      case Answer::CloseBusy:
        conn->close(kPairingBusyCode, kPairingBusyReason);
        co_return true;
      case Answer::CloseRoom:
        conn->close(0, reason);
        co_return true;
      case Answer::Lock30:
        (void)co_await limited(2, 30);
        break;
      case Answer::Lock1:
        (void)co_await limited(2, 1);
        break;
      case Answer::LimiterBusy:
        (void)co_await limited(1, 0);
        break;
      // Handled before the accept above; the case is listed so that the switch names every Answer.
      case Answer::RefuseDial:
        break;
    }
    (void)co_await quic::with_timeout(conn->closed(), 5s);
    // `conn` is a local of this coroutine, so the wait above keeps it until the joiner has closed,
    // or for 5 s at most, giving the last reply time to be read. The branches that close the
    // connection themselves return without that wait.
    co_return true;
  }

  // Answers the i-th connection as script[i], the last entry for every later one; never ends.
  quic::Task<bool> serve(std::vector<Answer> script) {
    // Each answer runs as its own task because one may linger up to 5 s for its joiner to close; a
    // retry arriving meanwhile must still be accepted.
    quic::TaskSet<bool> answering(co_await asio::this_coro::executor);
    for (std::size_t i = 0;; ++i) {
      auto incoming = co_await net::accept_incoming(holder);
      // Reached once the endpoint yields no more connections, as after `holder.close()`. This is
      // how a thread that blocks on `serve` is brought to its end.
      if (!incoming) co_return false;
      // With {Pair, CloseBusy}, connection 0 gets Pair, and connections 1, 2 and later all get
      // CloseBusy, since min(i, 1) stays at 1. The script must have at least one entry: for an
      // empty one, size() - 1 wraps around and the index is out of range.
      answering.spawn(answer(std::move(*incoming), script[std::min(i, script.size() - 1)]));
    }
  }

  quic::Task<PairJoinOutcome> join_against(std::vector<Answer> script, std::string code) {
    using namespace asio::experimental::awaitable_operators;
    // `||` finishes with whichever side completes first and cancels the other. Index 1 is the
    // ceremony's own outcome; index 0 means that the accept loop stopped under it, which is turned
    // into an error with the text "serve" so that it cannot pass for an answer from the holder.
    auto ended = co_await (
        serve(std::move(script)) ||
        run_join_ceremony(joiner, "lab", std::move(code), net::endpoint_addr(holder), timings));
    if (ended.index() == 0) co_return std::unexpected(PairJoinError{PairJoinError::Other{"serve"}});
    co_return std::move(std::get<1>(ended));
  }

  PairJoinOutcome join(std::vector<Answer> script, std::string code) {
    ::testing::internal::CaptureStderr();
    // The capture covers the whole process, so `printed` holds what the holder's side writes to
    // stderr as well as the joiner's. It is taken back before returning, because gtest allows one
    // stderr capture at a time.
    PairJoinOutcome outcome = rt.block_on(join_against(std::move(script), std::move(code)));
    printed = ::testing::internal::GetCapturedStderr();
    return outcome;
  }

  // Declared ahead of the endpoints because their initializers bind on it. Members are destroyed
  // in reverse order, so the endpoints also go before the runtime does.
  quic::Runtime rt{2, "yav-join-test"};
  // The bound leaves a lock of a second room to be waited out when the machine is loaded.
  JoinTimings timings{
      .ceremony_limit = 4s, .retry_pause = 0s, .busy_pause = 100ms, .clock = [] { return kNow; }};
  // The holder's addresses as a refusal names them: "(127.0.0.1:<port>, [::1]:<port>)".
  std::string holder_addresses() const {
    std::uint16_t v4 = 0, v6 = 0;
    // The conditional yields a reference to one of the two ports, and the assignment lands there.
    // The text is then built IPv4 first whatever order the endpoint lists its addresses in; a
    // family without an address would show port 0.
    for (const auto& at : net::endpoint_addr(holder).direct_addresses) (at.v6 ? v6 : v4) = at.port;
    return "(127.0.0.1:" + std::to_string(v4) + ", [::1]:" + std::to_string(v6) + ")";
  }

  quic::Endpoint holder = bind_loopback(rt);
  quic::Endpoint joiner = bind_loopback(rt);
  store::SubnetStore subnets;
  store::RosterStore holder_roster;
  // What the holder's endpoint refuses with, or closes with to make room.
  std::string reason = "busy: too many connection attempts at once";
  std::string printed;
};

// The code read off the holder in the step before kNow's: the first attempt fails its
// confirmation, and the retry against the previous step is the one that can succeed.
std::string previous_step_code() { return pairing_code(kSeed, totp_step(kNow) - 1); }

// With the previous step's code the first connection fails its confirmation and the retry meets
// the second script entry. The error must then tell of that second answer, not of the failed
// confirmation. The last row takes a code from five steps back, which fits neither the current
// step nor the one before, so both attempts fail and "wrong-code" is the right report.
TEST_F(Join, ARetryThatIsTurnedAwayReportsWhatTurnedItAway) {
  struct Row {
    std::string name;
    std::vector<Answer> script;
    std::string code;
    std::string reply_class;
    // Set only when the holder named a time. The 30 s of Lock30 cannot fit in the 4 s
    // `ceremony_limit`, so the wait is handed to the user; the 1 s of Lock1 fits and is waited out
    // in the next test.
    std::optional<std::uint64_t> retry;
    std::string detail;  // the whole detail, or its beginning when it ends in "..."
  };
  const Row rows[] = {
      {"holder busy pairing another node",
       {Answer::Pair, Answer::CloseBusy},
       previous_step_code(),
       "other",
       std::nullopt,
       "seed holder busy pairing another node; try again (read len: closed by peer: 1 (pairing "
       "busy))"},
      {"locked out for longer than a retry waits",
       {Answer::Pair, Answer::Lock30},
       previous_step_code(),
       "rate-limited",
       30,
       "rate-limited — retry in 30s"},
      {"limiter busy",
       {Answer::Pair, Answer::LimiterBusy},
       previous_step_code(),
       "rate-limited",
       std::nullopt,
       "responder busy with another ceremony"},
      {"dial refused",
       {Answer::Pair, Answer::RefuseDial},
       previous_step_code(),
       "other",
       std::nullopt,
       "seed holder refused the connection: busy: too many connection attempts at once " +
           holder_addresses()},
      {"confirmation failed on both",
       {Answer::Pair},
       pairing_code(kSeed, totp_step(kNow) - 5),
       "wrong-code",
       std::nullopt,
       "pairing confirmation failed (wrong code?)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PairJoinOutcome outcome = join(row.script, row.code);
    ASSERT_FALSE(outcome.has_value()) << printed;
    EXPECT_EQ(outcome.error().reply_class(), row.reply_class);
    EXPECT_EQ(outcome.error().retry_after_secs(), row.retry);
    const std::string detail = outcome.error().display();
    if (row.detail.ends_with("...")) {
      EXPECT_TRUE(detail.starts_with(row.detail.substr(0, row.detail.size() - 3))) << detail;
    } else {
      EXPECT_EQ(detail, row.detail);
    }
  }
}

// Each script needs three connections: the first fails on the current step, the second is turned
// away, and the third accepts the previous step's code. A joiner that gave up at the second
// answer, or went back to the current step for good, would not get in.
TEST_F(Join, ARetryWaitsOutAShortRefusalAndARightCodeJoins) {
  struct Row {
    std::string name;
    std::vector<Answer> script;
  };
  const Row rows[] = {
      {"holder busy once", {Answer::Pair, Answer::CloseBusy, Answer::Pair}},
      {"locked out for a second", {Answer::Pair, Answer::Lock1, Answer::Pair}},
      {"dial refused once", {Answer::Pair, Answer::RefuseDial, Answer::Pair}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PairJoinOutcome outcome = join(row.script, previous_step_code());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display() << "\n" << printed;
    EXPECT_EQ(*outcome, "joined subnet 'lab'");
    // The success text is the same whichever step matched, so this line on stderr is what shows
    // that the join went through on the previous step.
    EXPECT_NE(printed.find("(code had just rotated — accepted against the previous step)\n"),
              std::string::npos)
        << printed;
  }
}

TEST_F(Join, WhatTheHolderSaysReachesTheJoinerOnceAndPrintable) {
  struct Row {
    std::string name;
    Answer answer;
    std::string reason;
    std::string detail;
  };
  const Row rows[] = {
      {"a refused dial names its reason once", Answer::RefuseDial,
       "busy: too many connection attempts at once",
       "seed holder refused the connection: busy: too many connection attempts at once " +
           holder_addresses()},
      {"a refusal keeps its own parentheses and cannot forge a line", Answer::RefuseDial,
       "busy (back at 10:00)\nPAIRED: joiner ok \u202e)",
       "seed holder refused the connection: busy (back at 10:00)\\nPAIRED: joiner ok "
       "\\u{202e}) " +
           holder_addresses()},
      {"closed for room", Answer::CloseRoom, "too many connections not yet proven",
       "seed holder closed the connection: too many connections not yet proven"},
      {"a close reason cannot forge a line", Answer::CloseRoom,
       "room (for members)\r\n\u200fPAIRED:",
       "seed holder closed the connection: room (for members)\\r\\n\\u{200f}PAIRED:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // `answer` reads this member when it refuses or closes, so it must be set before the join
    // starts.
    reason = row.reason;
    // The code is right for the current step, so a failure here can come only from the scripted
    // answer.
    const PairJoinOutcome outcome = join({row.answer}, pairing_code(kSeed, totp_step(kNow)));
    ASSERT_FALSE(outcome.has_value()) << printed;
    EXPECT_EQ(outcome.error().reply_class(), "other");
    EXPECT_EQ(outcome.error().display(), row.detail);
  }
}

// The meet endpoints of "lab" for every step of kNow's window, each answering every probe as
// `answer` does, published for id-only dials. They stop when the test's endpoints do.
std::vector<quic::Endpoint> serve_lab_meets(
    quic::Runtime& rt, std::function<quic::Task<void>(quic::Connection)> answer) {
  std::vector<quic::Endpoint> meets;
  // Three endpoints, for the step before kNow's, its own and the one after, so the prober gets the
  // same answer whichever of these steps it tries.
  for (std::uint64_t step = totp_step(kNow) - 1; step <= totp_step(kNow) + 1; ++step) {
    auto meet = rt.block_on(serve_rendezvous({.kind = net::RelayChoice::Kind::Disabled}, "lab",
                                             step, false, {.mode = net::BindMode::Loopback}));
    EXPECT_TRUE(meet.has_value());
    // The lambda captures nothing and takes its values as parameters. They are copied into the
    // coroutine's frame, whereas captures would belong to the lambda object, which is gone once
    // this statement ends. Probes on one endpoint are answered one after another, and closing the
    // endpoint ends the loop.
    rt.spawn([](quic::Endpoint meet,
                std::function<quic::Task<void>(quic::Connection)> answer) -> quic::Task<void> {
      while (auto incoming = co_await net::accept_incoming(meet)) {
        auto conn = co_await incoming->accept();
        if (conn) co_await answer(std::move(*conn));
      }
    }(*meet, answer));
    meets.push_back(std::move(*meet));
  }
  return meets;
}

TEST_F(Join, WhatARendezvousSaysReachesTheJoinerPrintable) {
  struct Row {
    std::string name;
    std::function<quic::Task<void>(quic::Connection)> answer;
    std::string detail;
  };
  const Row rows[] = {
      {"a close reason",
       [](quic::Connection conn) -> quic::Task<void> {
         // Once the whole probe is in: the prober is then reading the reply.
         auto stream = co_await conn.accept_bi();
         if (stream) (void)co_await stream->recv.read_to_end(kMaxMeetMessage);
         conn.close(0, "gone\n\u061cPAIRED: (ok)");
       },
       "no seed-holder found: rendezvous meet protocol error: read len: closed by peer: 0 "
       "(gone\\n\\u{61c}PAIRED: (ok))"},
      {"an answer whose address is not one",
       [](quic::Connection conn) -> quic::Task<void> {
         auto stream = co_await conn.accept_bi();
         if (!stream) co_return;
         (void)co_await stream->recv.read_to_end(kMaxMeetMessage);
         // The id is 64 hex digits, so decoding gets as far as the address. There the newline is a
         // JSON escape, which the joiner's parser turns into a real one, while U+FEFF goes over as
         // raw UTF-8; the expected text shows both escaped again.
         const std::string json = "{\"node_id\":\"" + std::string(64, 'a') +
                                  "\",\"direct_addresses\":[\"1.2.3.4:5\\n\ufeffPAIRED:\"]}";
         std::vector<std::uint8_t> reply;
         // The reply is framed as a four-byte big-endian length followed by that many bytes of
         // JSON. The prefix has to match, or the joiner would fail on the framing before it
         // reached the address.
         append_be32(reply, static_cast<std::uint32_t>(json.size()));
         reply.insert(reply.end(), json.begin(), json.end());
         (void)co_await stream->send.write_all(reply);
         (void)co_await stream->send.finish();
         (void)co_await quic::with_timeout(conn.closed(), 5s);
       },
       "no seed-holder found: rendezvous meet protocol error: decode addr: invalid socket address "
       "syntax: 1.2.3.4:5\\n\\u{feff}PAIRED:"},
  };
  timings.search_for = 0s;
  // The fixture's own joiner is bound without lookup. This one must find the rendezvous endpoints
  // by id alone, because the ceremony below is given no holder address.
  const quic::Endpoint searcher = bind_loopback(rt, 64, true);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<quic::Endpoint> meets = serve_lab_meets(rt, row.answer);
    ::testing::internal::CaptureStderr();
    const PairJoinOutcome outcome = rt.block_on(run_join_ceremony(
        searcher, "lab", pairing_code(kSeed, totp_step(kNow)), std::nullopt, timings));
    printed = ::testing::internal::GetCapturedStderr();
    // The next row serves the same subnet and steps with another answer, so this row's endpoints
    // are closed first.
    for (const quic::Endpoint& meet : meets) meet.close();
    ASSERT_FALSE(outcome.has_value()) << printed;
    EXPECT_EQ(outcome.error().reply_class(), "no-seed-holder");
    EXPECT_EQ(outcome.error().display(), row.detail);
  }
}

// The holder's accept loop as the net host runs it for pairing connections.
quic::Task<bool> serve_pairing(quic::Endpoint holder) {
  // One gate and one line cap are shared by all connections, unlike the scripted holder's limiter,
  // so ceremonies running at once can find the holder busy.
  auto gate = std::make_shared<PairingGate>();
  auto lines = make_stranger_lines();
  quic::TaskSet<bool> serving(co_await asio::this_coro::executor);
  for (;;) {
    auto incoming = co_await net::accept_incoming(holder);
    if (!incoming) {
      // A responder records its joiner on a thread of its own; the next test's state root must
      // not see that save land.
      while (co_await serving.next()) {
      }
      co_return false;
    }
    serving.spawn([](quic::Incoming incoming, quic::Endpoint holder,
                     std::shared_ptr<PairingGate> gate,
                     std::shared_ptr<LineCap> lines) -> quic::Task<bool> {
      auto conn = co_await incoming.accept();
      if (!conn) co_return false;
      co_await serve_pair_responder(std::move(*conn), net::endpoint_public_key(holder), gate,
                                    lines);
      co_return true;
    }(std::move(*incoming), holder, gate, lines));
  }
}

// Every joiner dials at once; the holder answers nothing until those its queue did not keep have
// their answer, then serves the rest.
quic::Task<std::vector<PairJoinOutcome>> wave(quic::Endpoint holder,
                                              std::vector<quic::Endpoint> joiners,
                                              std::size_t queue, std::string code) {
  const quic::Executor ex = co_await asio::this_coro::executor;
  quic::TaskSet<PairJoinOutcome> joins(ex);
  for (const quic::Endpoint& joiner : joiners)
    joins.spawn(run_join_ceremony(joiner, "lab", code, net::endpoint_addr(holder)));
  std::vector<PairJoinOutcome> out;
  while (out.size() < joiners.size()) {
    // With 6 joiners and a queue of 2, serving starts once 4 outcomes are in. Nothing has been
    // accepted until then, so those 4 were answered by the endpoint alone and the 2 left are the
    // queued ones. `queue` must not exceed the number of joiners, or the unsigned difference wraps
    // and serving never starts.
    if (out.size() == joiners.size() - queue) {
      quic::TaskSet<bool> serving(ex);
      serving.spawn(serve_pairing(holder));
      while (auto next = co_await joins.next()) {
        // Two layers of result: the task set's, which fails if the task itself did, and the
        // ceremony's own inside it. A failed task is recorded as a failed join, so that the count
        // still adds up to one outcome per joiner.
        out.push_back(*next ? std::move(**next)
                            : std::unexpected(PairJoinError{PairJoinError::Other{next->error()}}));
      }
      // Closing ends the accept loop in `serve_pairing`, and awaiting that task lets its
      // responders finish, saves included, before the test goes on.
      holder.close();
      (void)co_await serving.next();
      break;
    }
    auto next = co_await joins.next();
    if (!next) break;
    out.push_back(*next ? std::move(**next)
                        : std::unexpected(PairJoinError{PairJoinError::Other{next->error()}}));
  }
  co_return out;
}

TEST_F(Join, AWaveLargerThanTheHoldersQueueIsToldTheHolderIsBusy) {
  // The real responder is handed no store, unlike `admit_hello`, so the subnet is put in the state
  // root for it. It is given no clock either, which is why the code below is computed from
  // `ceremony_clock()` and not from kNow.
  ASSERT_TRUE(store::save_subnets(subnets));
  constexpr std::size_t kQueue = 2;
  quic::Endpoint small = bind_loopback(rt, kQueue);
  std::vector<quic::Endpoint> joiners;
  for (int i = 0; i < 6; ++i) joiners.push_back(bind_loopback(rt));
  ::testing::internal::CaptureStderr();
  const std::vector<PairJoinOutcome> outcomes =
      rt.block_on(wave(small, joiners, kQueue, pairing_code(kSeed, totp_step(ceremony_clock()))));
  printed = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(outcomes.size(), 6u);
  int joined = 0;
  for (const PairJoinOutcome& outcome : outcomes) {
    if (outcome) {
      EXPECT_EQ(*outcome, "joined subnet 'lab'");
      ++joined;
      continue;
    }
    const std::string detail = outcome.error().display();
    SCOPED_TRACE(detail);
    EXPECT_EQ(outcome.error().reply_class(), "other");
    EXPECT_TRUE(detail.starts_with("seed holder refused the connection: busy: too many connection "
                                   "attempts at once (127.0.0.1:") ||
                detail.starts_with("seed holder busy pairing another node; try again ("));
  }
  // Not exactly 2: the two queued joiners are served at the same time, and one may find the gate
  // held by the other, which the second accepted text above allows for.
  EXPECT_GE(joined, 1) << printed;
}

TEST_F(Join, ASeedPastTheFrameLimitSaysTheSubnetIsFull) {
  // 223 members of 294 bytes each: a Seed body of 65,599 bytes. The joiner is one of them
  // already, so the roster would not grow by its joining.
  for (int i = 0; i < 223; ++i) {
    // Padding with zeros to 64 characters keeps the keys distinct and equally long: 7 becomes 63
    // zeros and a 7. The body size depends on it: 223 × 294 = 65,562 bytes of members and 37 more
    // make 65,599, which is 63 over the limit.
    std::string key = std::to_string(i);
    key.insert(0, 64 - key.size(), '0');
    if (i == 0) key = net::endpoint_id_hex(joiner);
    holder_roster.members.push_back({key, "lab", std::string(200, 'l'), "m", std::nullopt, "1", 0});
  }
  const PairJoinOutcome outcome = join({Answer::Pair}, pairing_code(kSeed, totp_step(kNow)));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().reply_class(), "other");
  EXPECT_EQ(outcome.error().display(),
            "the subnet's roster (65,599 bytes) is too large to hand over in one pairing frame "
            "(limit 65,536 bytes), so the subnet takes no more members");
  // The state root was cleared and this test does not save `subnets`, so a file here could only
  // have been written by the failed join.
  EXPECT_FALSE(std::filesystem::exists(store::subnet_path()));
}

// The lock beside a store file, as its writers take it.
std::filesystem::path lock_of(const std::filesystem::path& file) {
  // The stem drops the extension, so dir/a.b gives dir/.a.lock. The name must match the one the
  // stores use, or the tests would hold a lock that nobody waits for.
  return file.parent_path() / ("." + file.stem().string() + ".lock");
}

// Another writer's hold on a store file's lock.
std::optional<store::FileLock> hold_lock_of(const std::filesystem::path& file) {
  // The state root has just been removed, and the lock file needs its folder. The lock is held for
  // as long as the returned optional has a value; `reset()` lets it go.
  std::filesystem::create_directories(file.parent_path());
  auto taken = store::FileLock::acquire(lock_of(file));
  EXPECT_TRUE(taken.has_value()) << taken.error().text;
  if (!taken) return std::nullopt;
  return std::move(*taken);
}

TEST_F(Join, ASaveThatMustWaitForItsLockIsRetriedAndOneThatCannotSaysWhatTheHolderHas) {
  struct Row {
    std::string name;
    std::filesystem::path file;  // whose lock another writer holds
    bool let_go;                 // once the join waits for it; else until the join has ended
    std::string detail;          // the beginning of what a join that could not save is told
    bool seed_saved;
  };
  const Row rows[] = {
      {"the subnet file's lock, let go while the join waits", store::subnet_path(), true, "", true},
      {"the roster's lock, let go while the join waits", store::roster_path(), true, "", true},
      {"the subnet file's lock, held past the bound", store::subnet_path(), false,
       "joined subnet 'lab' at the holder, but this node could not save it: " +
           store::subnet_path().string() + ": subnet store io: timed out after ",
       false},
      {"the roster's lock, held past the bound", store::roster_path(), false,
       "joined subnet 'lab' at the holder and saved its seed, but this node could not save the "
       "roster it was handed: " +
           store::roster_path().string() + ": roster store io: timed out after ",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(store::identity_dir());
    // Rows whose lock is never let go have to run into the bound, so theirs is shorter; the others
    // need time for the wait to be noticed and the save to follow.
    timings.ceremony_limit = row.let_go ? 4s : 2s;
    std::optional<store::FileLock> other_writer = hold_lock_of(row.file);
    ASSERT_TRUE(other_writer.has_value());
    // The lock is let go only after something is seen waiting for it, so a successful row shows
    // that the join did wait and did not merely arrive late.
    std::thread letting_go([&] {
      if (row.let_go &&
          testing::eventually([&] { return testing::lock_waited_for(lock_of(row.file)); }))
        other_writer.reset();
    });
    const PairJoinOutcome outcome = join({Answer::Pair}, pairing_code(kSeed, totp_step(kNow)));
    // Both threads touch `other_writer`, so the helper is joined before this one resets it.
    letting_go.join();
    other_writer.reset();
    if (row.detail.empty()) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().display() << "\n" << printed;
      EXPECT_EQ(*outcome, "joined subnet 'lab'");
      EXPECT_EQ(store::load_roster().members.size(), 2u) << "the holder and this node";
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().reply_class(), "other");
      EXPECT_TRUE(outcome.error().display().starts_with(row.detail)) << outcome.error().display();
      EXPECT_NE(outcome.error().display().find("the holder has recorded this node"),
                std::string::npos)
          << outcome.error().display();
    }
    // The seed is saved before the roster. A held subnet lock therefore leaves no subnet behind,
    // while a held roster lock leaves the subnet saved, and the error text has to tell the two
    // apart.
    EXPECT_EQ(store::find_subnet(store::load_subnets(), "lab") != nullptr, row.seed_saved);
  }
}

TEST_F(Join, APeersDialIsAnsweredWhileTheJoinWaitsForItsLock) {
  // The joining node's runtime has one worker: a join that waited for the lock on it would leave
  // nobody to answer.
  std::optional<store::FileLock> other_writer = hold_lock_of(store::subnet_path());
  ASSERT_TRUE(other_writer.has_value());
  quic::Runtime node{1, "yav-joining"};
  quic::Endpoint joining = bind_loopback(node);
  quic::Endpoint peer = bind_loopback(rt);
  std::thread holding([&] { (void)rt.block_on(serve({Answer::Pair})); });
  std::atomic<bool> ended{false};
  std::optional<PairJoinOutcome> joined;
  std::thread join_thread([&] {
    joined = node.block_on(run_join_ceremony(joining, "lab", pairing_code(kSeed, totp_step(kNow)),
                                             net::endpoint_addr(holder), timings));
    ended = true;
  });
  // The dial must not start before the join is waiting for the lock, or it could be answered while
  // the worker was still free and prove nothing.
  EXPECT_TRUE(
      testing::eventually([&] { return testing::lock_waited_for(lock_of(store::subnet_path())); }));
  node.spawn([](quic::Endpoint joining) -> quic::Task<void> {
    auto incoming = co_await net::accept_incoming(joining);
    if (incoming) (void)co_await incoming->accept();
  }(joining));
  auto dialed = rt.block_on(quic::with_timeout(
      net::connect_with_alpn(peer, net::endpoint_addr(joining), std::string(kPairAlpn)), 30s));
  // The lock is still held here, so the join can have ended only by reaching its time limit. A
  // dial that got through after that would mean that the single worker had been blocked.
  EXPECT_FALSE(ended) << "the dial was answered only once the join had ended";
  ASSERT_TRUE(dialed.has_value());
  EXPECT_TRUE(dialed->has_value()) << dialed->error().display();
  // Let go before joining the thread, so that the join can save and succeed. `joined` is a plain
  // optional and is read only after that thread has ended; closing the holder then ends `serve`
  // and with it the other thread.
  other_writer.reset();
  join_thread.join();
  holder.close();
  holding.join();
  ASSERT_TRUE(joined.has_value());
  ASSERT_TRUE(joined->has_value()) << joined->error().display();
  EXPECT_EQ(**joined, "joined subnet 'lab'");
}

TEST(OwnIntro, AFieldOverTheHoldersLimitIsNamedWithItsExcess) {
  struct Row {
    Intro intro;
    std::optional<std::string> fault;
  };
  // 256 bytes is the last accepted length for either field. The excess is counted from there: 257
  // - 256 = 1 for the label, and 300 - 256 = 44 for the machine id.
  const Row rows[] = {
      {{std::string(256, 'l'), std::string(256, 'm')}, std::nullopt},
      {{std::string(257, 'l'), "m"},
       "this node's label (its computer name) is 257 bytes, 1 over the 256 a seed holder accepts"},
      {{"laptop", std::string(300, 'm')},
       "this node's machine id is 300 bytes, 44 over the 256 a seed holder accepts"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.intro.label.size());
    EXPECT_EQ(intro_fault(row.intro), row.fault);
  }
}

// Run by its own test entry, with COMPUTERNAME set to 257 bytes.
TEST(OwnIntro, ALabelTooLongForTheHolderIsRefusedBeforeAnyDial) {
  if (store::computer_name().value_or("").size() != 257)
    GTEST_SKIP() << "needs a 257-byte COMPUTERNAME; run through its ctest entry";
  quic::Runtime rt{1, "yav-intro-test"};
  quic::Endpoint joiner = bind_loopback(rt);
  quic::Endpoint holder = bind_loopback(rt);
  // Nothing accepts on `holder` and no subnet is set up, so the expected text can come only from
  // the joiner's check of its own label. The zero live connections below agree with that.
  const PairJoinOutcome outcome =
      rt.block_on(run_join_ceremony(joiner, "lab", "123456", net::endpoint_addr(holder)));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().reply_class(), "other");
  EXPECT_EQ(outcome.error().display(),
            "this node's label (its computer name) is 257 bytes, 1 over the 256 a seed holder "
            "accepts");
  EXPECT_EQ(joiner.live_connections(), 0u);
}

}  // namespace
}  // namespace yav::pairing
