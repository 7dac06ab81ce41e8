// Two net hosts in one process, on loopback: start-up, dial and accept with presence, streams
// with their chunk logs, the loopback connection, the QUIC-operation bound and incoming dispatch.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "net/endpoint.hpp"
#include "nethost/conn_table.hpp"
#include "nethost/net_shared.hpp"
#include "nethost/quic_net_host.hpp"
#include "nethost/stream_table.hpp"
#include "nethost/tests/nethost_support.hpp"
#include "nethost/tests/udp_forwarder.hpp"
#include "pairing/initiator.hpp"
#include "pairing/ntp.hpp"
#include "quic/tests/test_support.hpp"

namespace yav::nethost {
namespace {

using namespace std::chrono_literals;
using base::IoErrorKind;
using testing::data_of;
using testing::eventually;
using testing::FrameSink;
using testing::pattern;
using testing::start_host;

quic::EndpointAddr addr_of(QuicNetHost& host) { return net::endpoint_addr(host.endpoint()); }

// Live threads of this process that carry the net host runtime's name.
int runtime_threads() { return quic::testing::live_threads_named(std::string(kNetRuntimeName)); }

std::uint64_t presence_next_seq(QuicNetHost& host) {
  return host.shared().presence.lock()->next_seq();
}

std::optional<wire::NetStreamInfo> find_stream(QuicNetHost& host, std::uint64_t stream_id) {
  for (const auto& info : host.list_streams()) {
    if (info.stream_id == stream_id) return info;
  }
  return std::nullopt;
}

// The bytes of every data frame in order, after checking seqs rise by one from `first_seq`.
std::vector<std::uint8_t> stream_bytes(const std::vector<wire::Envelope>& frames,
                                       std::uint64_t first_seq) {
  std::vector<std::uint8_t> all;
  std::uint64_t expected = first_seq;
  for (const auto& f : frames) {
    if (f.kind != "net-stream-data") continue;
    const auto chunk = data_of(f);
    EXPECT_EQ(chunk.seq, expected);
    EXPECT_LE(chunk.bytes.size(), kMaxChunkBytes);
    expected = chunk.seq + 1;
    all.insert(all.end(), chunk.bytes.begin(), chunk.bytes.end());
  }
  return all;
}

// Subscribes a fresh sink to the stream from its start: it is sent `expected`, then the end.
void expect_replay(QuicNetHost& host, std::uint64_t stream_id,
                   const std::vector<std::uint8_t>& expected) {
  FrameSink sink;
  ASSERT_TRUE(host.subscribe_stream(stream_id, sink.writer, 0));
  ASSERT_TRUE(sink.wait_for_kind("net-stream-eof"));
  EXPECT_EQ(stream_bytes(sink.frames(), 0), expected);
}

quic::Connection connection_of(QuicNetHost& host, std::uint64_t conn_id) {
  auto conns = host.shared().conns.lock();
  return *conns->at(conn_id).conn;
}

// Two hosts, A and B, for the tests in which B reaches A.
class TwoHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    a = start_host();
    b = start_host();
    ASSERT_TRUE(a && b);
  }

  // B dials A and opens a stream on the new connection; its id on B, or none after a failure.
  std::optional<std::uint64_t> open_b_to_a() {
    auto dialed = b->dial(addr_of(*a));
    EXPECT_TRUE(dialed) << dialed.error().text;
    if (!dialed) return std::nullopt;
    b_conn = dialed->conn_id;
    auto stream_id = b->open_stream(dialed->conn_id);
    EXPECT_TRUE(stream_id) << stream_id.error().text;
    if (!stream_id) return std::nullopt;
    return *stream_id;
  }

  // A's row of the stream, once B's bytes or its end have reached A.
  std::optional<wire::NetStreamInfo> wait_at_a(std::uint64_t stream_id, bool finished) {
    std::optional<wire::NetStreamInfo> info;
    eventually([&] {
      info = find_stream(*a, stream_id);
      return info && (!finished || info->finished);
    });
    return info;
  }

  std::unique_ptr<QuicNetHost> a;
  std::unique_ptr<QuicNetHost> b;
  std::uint64_t b_conn = 0;
};

TEST(NetHostStart, AFreshHostHasEmptyTablesAndTwoNamedWorkers) {
  const int before = runtime_threads();
  auto host = start_host();
  ASSERT_TRUE(host);
  EXPECT_EQ(runtime_threads(), before + 2);
  EXPECT_EQ(host->conn_count(), 0u);
  EXPECT_TRUE(host->list_streams().empty());
  EXPECT_EQ(presence_next_seq(*host), 0u);
  EXPECT_EQ(host->loopback_conn_id(), std::nullopt);
  EXPECT_EQ(host->quic_op_bound(), 10'000ms);
  // A loopback node keeps the ceremony clock off the network.
  EXPECT_FALSE(pairing::ntp_enabled());

  EXPECT_EQ(host->node_id_hex(), proto::public_key_hex(host->own_public_key()));
  EXPECT_EQ(host->node_id_hex(), quic::node_id_hex(host->endpoint().id()));
  const base::Json addr = host->own_addr();
  EXPECT_EQ(addr.at("node_id"), host->node_id_hex());
  ASSERT_EQ(addr.at("direct_addresses").size(), 2u);
  EXPECT_TRUE(addr["direct_addresses"][0].get<std::string>().starts_with("127.0.0.1:"));
  EXPECT_TRUE(addr["direct_addresses"][1].get<std::string>().starts_with("[::1]:"));

  auto second = start_host();
  ASSERT_TRUE(second);
  EXPECT_EQ(runtime_threads(), before + 4);
  EXPECT_NE(second->node_id_hex(), host->node_id_hex());
  host.reset();
  second.reset();
  EXPECT_EQ(runtime_threads(), before);
}

TEST(NetHostStart, APortInUseFailsWithTheBindTextAndLeavesNoRuntime) {
  base::UniqueFd taken(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(taken);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t len = sizeof any;
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&any), &len), 0);
  const std::uint16_t port = ntohs(any.sin_port);

  const int before = runtime_threads();
  auto host = start_net_host(NetHostConfig{
      .relay = {.kind = net::RelayChoice::Kind::Disabled},
      .identity = proto::generate_identity(),
      .bind = {.mode = net::BindMode::Port, .port = port},
      .no_mdns = true,
  });
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().kind, IoErrorKind::other);
  EXPECT_TRUE(host.error().text.starts_with("endpoint bind failed: ")) << host.error().text;
  EXPECT_EQ(runtime_threads(), before);
}

TEST_F(TwoHosts, ADialRegistersBothSidesAndACloseGivesDisconnected) {
  FrameSink a_presence, b_presence;
  a->subscribe_presence(a_presence.writer, 0);
  b->subscribe_presence(b_presence.writer, 0);

  auto dialed = b->dial(addr_of(*a));
  ASSERT_TRUE(dialed) << dialed.error().text;
  EXPECT_EQ(dialed->conn_id, 1u);
  EXPECT_EQ(dialed->remote_id_hex, a->node_id_hex());
  EXPECT_EQ(b->conn_remote_id_hex(1), a->node_id_hex());
  const base::Json remote = b->conn_remote_addr(1);
  EXPECT_EQ(remote.at("node_id"), a->node_id_hex());
  // Dialed over IPv4, the first of A's addresses.
  EXPECT_EQ(remote.at("direct_addresses"),
            base::Json::array({a->own_addr().at("direct_addresses").at(0)}));

  ASSERT_TRUE(a_presence.wait_for(1));
  ASSERT_TRUE(b_presence.wait_for(1));
  EXPECT_EQ(
      a_presence.frames()[0].payload,
      (base::Json{
          {"seq", 0}, {"kind", "connected"}, {"conn_id", 1}, {"remote_id_hex", b->node_id_hex()}}));
  EXPECT_EQ(
      b_presence.frames()[0].payload,
      (base::Json{
          {"seq", 0}, {"kind", "connected"}, {"conn_id", 1}, {"remote_id_hex", a->node_id_hex()}}));
  EXPECT_EQ(a->conn_count(), 1u);
  EXPECT_EQ(a->conn_remote_id_hex(1), b->node_id_hex());

  connection_of(*b, 1).close(0, "bye");
  ASSERT_TRUE(a_presence.wait_for(2));
  ASSERT_TRUE(b_presence.wait_for(2));
  EXPECT_EQ(a_presence.frames()[1].payload, (base::Json{{"seq", 1},
                                                        {"kind", "disconnected"},
                                                        {"conn_id", 1},
                                                        {"remote_id_hex", b->node_id_hex()}}));
  EXPECT_EQ(b_presence.frames()[1].payload, (base::Json{{"seq", 1},
                                                        {"kind", "disconnected"},
                                                        {"conn_id", 1},
                                                        {"remote_id_hex", a->node_id_hex()}}));
  EXPECT_EQ(a->conn_count(), 0u);
  EXPECT_EQ(b->conn_count(), 0u);
  EXPECT_EQ(b->conn_remote_id_hex(1), std::nullopt);
  EXPECT_EQ(b->conn_remote_addr(1), nullptr);
  auto reopened = b->open_stream(1);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error(), (base::IoError{IoErrorKind::not_found, "no such conn 1"}));
}

TEST_F(TwoHosts, EveryDialAddsARowAndTheLoopbackRowSharesTheCounter) {
  auto first = b->dial(addr_of(*a));
  auto second = b->dial(addr_of(*a));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->conn_id, 1u);
  EXPECT_EQ(second->conn_id, 2u);
  EXPECT_EQ(second->remote_id_hex, first->remote_id_hex);

  const DialedConn self = b->dial_loopback();
  EXPECT_EQ(self, (DialedConn{3, b->node_id_hex()}));
  EXPECT_EQ(b->dial_loopback(), self);
  EXPECT_EQ(b->loopback_conn_id(), 3u);
  EXPECT_EQ(b->conn_count(), 3u);
  EXPECT_EQ(b->conn_remote_id_hex(3), b->node_id_hex());
  EXPECT_EQ(b->conn_remote_addr(3), nullptr);

  auto third = b->dial(addr_of(*a));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->conn_id, 4u);
  // Three "connected" events; none for the loopback row.
  EXPECT_TRUE(eventually([&] { return presence_next_seq(*b) == 3; }));
  EXPECT_TRUE(eventually([&] { return a->conn_count() == 3; }));
}

TEST_F(TwoHosts, ChunksOfAPeersStreamReachASubscriberWithTheEndLast) {
  auto stream_id = open_b_to_a();
  ASSERT_TRUE(stream_id);
  EXPECT_EQ(*stream_id, 1u);

  const auto sent = pattern(150'000);
  ASSERT_TRUE(b->send_on_stream(*stream_id, sent, true));
  // A's row: its own stream id 1, accepted, on A's connection 1 from B.
  const auto row = wait_at_a(1, true);
  ASSERT_TRUE(row && row->finished);
  const wire::NetStreamInfo info = *row;
  EXPECT_EQ(info.conn_id, 1u);
  EXPECT_EQ(info.remote_id_hex, b->node_id_hex());
  EXPECT_FALSE(info.initiated_locally);
  EXPECT_EQ(find_stream(*b, 1)->initiated_locally, true);
  EXPECT_EQ(find_stream(*b, 1)->remote_id_hex, a->node_id_hex());

  FrameSink sink;
  ASSERT_TRUE(a->subscribe_stream(1, sink.writer, 0));
  ASSERT_TRUE(sink.wait_for(info.next_seq + 1));
  const auto frames = sink.frames();
  ASSERT_EQ(frames.size(), info.next_seq + 1);
  EXPECT_EQ(stream_bytes(frames, 0), sent);
  EXPECT_EQ(frames.back().payload, (base::Json{{"stream_id", 1}, {"next_seq", info.next_seq}}));

  // Any kept seq can be replayed, by a later subscriber, also once the connection is gone.
  connection_of(*b, b_conn).close(0, "bye");
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 0; }));
  ASSERT_TRUE(find_stream(*a, 1));
  const std::uint64_t from = info.next_seq / 2;
  FrameSink later;
  ASSERT_TRUE(a->subscribe_stream(1, later.writer, from));
  ASSERT_TRUE(later.wait_for(info.next_seq - from + 1));
  const auto tail = later.frames();
  EXPECT_EQ(tail.back().kind, "net-stream-eof");
  const auto tail_bytes = stream_bytes(tail, from);
  ASSERT_LE(tail_bytes.size(), sent.size());
  EXPECT_TRUE(std::equal(tail_bytes.begin(), tail_bytes.end(), sent.end() - tail_bytes.size()));
}

TEST(NetHostStreams, AStreamThatOutrunsItsReaderFillsOnlyItsWindowAndLosesNothing) {
  constexpr std::uint64_t kWindow = 4;
  NetHostConfig config = testing::loopback_config(2s);
  config.streams.log_capacity = kWindow;
  auto a = start_net_host(std::move(config));
  ASSERT_TRUE(a) << a.error().text;
  auto b = start_host(2s);
  ASSERT_TRUE(b);
  auto dialed = b->dial(addr_of(**a));
  ASSERT_TRUE(dialed) << dialed.error().text;
  auto stream_id = b->open_stream(dialed->conn_id);
  ASSERT_TRUE(stream_id) << stream_id.error().text;
  // Far more than the window holds, all of it waiting at A before anyone reads.
  const auto sent = pattern(32 * kChunkBlockBytes + 5);
  ASSERT_TRUE(b->send_on_stream(*stream_id, sent, true));

  // The window fills and the reads stop there, holding no block beyond the kept chunks.
  ASSERT_TRUE(eventually([&] {
    auto row = find_stream(**a, 1);
    return row && row->next_seq == kWindow;
  }));
  ASSERT_TRUE(eventually([&] { return (*a)->shared().memory->pool().blocks_out() == kWindow; }));
  EXPECT_EQ(find_stream(**a, 1)->next_seq, kWindow);

  // In order, each chunk at most a block.
  ASSERT_NO_FATAL_FAILURE(expect_replay(**a, 1, sent));
}

TEST_F(TwoHosts, TwoSendsThenTheEndArriveLiveAsThirtyBytesThenEof) {
  auto stream_id = open_b_to_a();
  ASSERT_TRUE(stream_id);
  EXPECT_TRUE(b->send_on_stream(*stream_id, {}, false)) << "an empty send does nothing";
  const auto all = pattern(30);
  ASSERT_TRUE(b->send_on_stream(*stream_id, std::span(all).first(10), false));
  ASSERT_TRUE(wait_at_a(1, false));
  FrameSink sink;
  ASSERT_TRUE(a->subscribe_stream(1, sink.writer, 0));
  ASSERT_TRUE(b->send_on_stream(*stream_id, std::span(all).subspan(10), true));
  ASSERT_TRUE(sink.wait_for_kind("net-stream-eof"));
  const auto frames = sink.frames();
  EXPECT_EQ(stream_bytes(frames, 0), all);
  EXPECT_EQ(frames.back().kind, "net-stream-eof");
}

TEST_F(TwoHosts, ConcurrentSendsOnOneStreamNeverInterleave) {
  auto stream_id = open_b_to_a();
  ASSERT_TRUE(stream_id);
  constexpr std::size_t kEach = 1u << 20;
  const std::vector<std::uint8_t> as(kEach, 'a'), bs(kEach, 'b');
  std::thread other([&] { EXPECT_TRUE(b->send_on_stream(*stream_id, bs, false)); });
  EXPECT_TRUE(b->send_on_stream(*stream_id, as, false));
  other.join();
  ASSERT_TRUE(b->send_on_stream(*stream_id, {}, true));
  ASSERT_TRUE(wait_at_a(1, true));
  FrameSink sink;
  ASSERT_TRUE(a->subscribe_stream(1, sink.writer, 0));
  ASSERT_TRUE(sink.wait_for_kind("net-stream-eof"));
  const auto got = stream_bytes(sink.frames(), 0);
  ASSERT_EQ(got.size(), 2 * kEach);
  const std::uint8_t first = got.front();
  EXPECT_TRUE(std::all_of(got.begin(), got.begin() + kEach, [&](auto c) { return c == first; }));
  EXPECT_TRUE(std::all_of(got.begin() + kEach, got.end(), [&](auto c) { return c == got.back(); }));
  EXPECT_NE(first, got.back());
}

TEST_F(TwoHosts, PipelinedSendsArriveInOrderAndEachIsAnsweredOnce) {
  auto stream_id = open_b_to_a();
  ASSERT_TRUE(stream_id);
  // Sends of odd sizes, an empty one among them, begun back to back so that later ones wait
  // for earlier ones and go together; the last one finishes the stream.
  std::vector<std::vector<std::uint8_t>> pieces;
  std::vector<std::uint8_t> all;
  for (std::size_t i = 0; i < 64; ++i) {
    pieces.push_back(i == 7 ? std::vector<std::uint8_t>() : pattern(1 + i * 4099 % 90'000, i));
    all.insert(all.end(), pieces.back().begin(), pieces.back().end());
  }
  auto sender = b->stream_sender();
  std::vector<std::future<base::IoResult<void>>> futures;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    futures.push_back(sender->begin(*stream_id, pieces[i], i + 1 == pieces.size()));
  }
  for (auto& future : futures) {
    const auto sent = future.get();
    EXPECT_TRUE(sent) << sent.error().text;
  }
  ASSERT_TRUE(wait_at_a(1, true));
  ASSERT_NO_FATAL_FAILURE(expect_replay(*a, 1, all));
}

TEST(NetHostStreams, ALoopbackOpenRegistersBothEndsOfAPipe) {
  auto host = start_host();
  ASSERT_TRUE(host);
  const DialedConn self = host->dial_loopback();
  auto near = host->open_stream(self.conn_id);
  ASSERT_TRUE(near) << near.error().text;
  EXPECT_EQ(*near, 2u);
  const auto far = find_stream(*host, 1);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->conn_id, self.conn_id);
  EXPECT_EQ(far->remote_id_hex, host->node_id_hex());
  EXPECT_FALSE(far->initiated_locally);
  EXPECT_TRUE(find_stream(*host, 2)->initiated_locally);

  // Bytes sent on one end are chunks of the other; finishing one end ends the other's log.
  const auto all = pattern(30);
  ASSERT_TRUE(host->send_on_stream(2, std::span(all).first(10), false));
  ASSERT_TRUE(host->send_on_stream(2, std::span(all).subspan(10), true));
  FrameSink far_sink;
  ASSERT_TRUE(host->subscribe_stream(1, far_sink.writer, 0));
  ASSERT_TRUE(far_sink.wait_for_kind("net-stream-eof"));
  EXPECT_EQ(stream_bytes(far_sink.frames(), 0), all);

  // A send after the finish fails and does not undo what was delivered.
  auto late = host->send_on_stream(2, pattern(5), false);
  EXPECT_FALSE(late);
  EXPECT_EQ(find_stream(*host, 1)->next_seq, far_sink.frames().size() - 1);

  const auto back = pattern(70'000, 7);
  FrameSink near_sink;
  ASSERT_TRUE(host->subscribe_stream(2, near_sink.writer, 0));
  ASSERT_TRUE(host->send_on_stream(1, back, true));
  ASSERT_TRUE(near_sink.wait_for_kind("net-stream-eof"));
  EXPECT_EQ(stream_bytes(near_sink.frames(), 0), back);
}

TEST(NetHostOps, ALoopbackOpenIsNotBounded) {
  auto host = start_host(1ms);
  ASSERT_TRUE(host);
  const DialedConn self = host->dial_loopback();
  for (int i = 0; i < 20; ++i) {
    auto near = host->open_stream(self.conn_id);
    ASSERT_TRUE(near) << near.error().text;
  }
  EXPECT_EQ(host->list_streams().size(), 40u);
}

TEST(NetHostOps, UnknownIdsAreNotFoundWithoutTouchingTheNetwork) {
  auto host = start_host();
  ASSERT_TRUE(host);
  FrameSink sink;
  auto opened = host->open_stream(99);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), (base::IoError{IoErrorKind::not_found, "no such conn 99"}));
  auto sent = host->send_on_stream(98, pattern(1), false);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), (base::IoError{IoErrorKind::not_found, "no such stream 98"}));
  auto subscribed = host->subscribe_stream(97, sink.writer, 0);
  ASSERT_FALSE(subscribed);
  EXPECT_EQ(subscribed.error(), (base::IoError{IoErrorKind::not_found, "no such stream 97"}));
  host->unsubscribe_stream(97, sink.writer);
  EXPECT_EQ(host->conn_remote_id_hex(99), std::nullopt);
  EXPECT_EQ(host->conn_remote_addr(99), nullptr);
  EXPECT_EQ(host->lookup_dial_op(1), std::nullopt);
  host->record_dial_op(1, 5);
  host->record_dial_op(1, 6);
  EXPECT_EQ(host->lookup_dial_op(1), 6u);
  host->record_stream_open_op(1, 7);
  EXPECT_EQ(host->lookup_stream_open_op(1), 7u);
  EXPECT_EQ(host->lookup_stream_open_op(2), std::nullopt);
}

TEST(NetHostOps, BoundTextNamesTheBoundWithItsUnit) {
  const struct {
    std::chrono::milliseconds bound;
    const char* shown;
  } rows[] = {{10'000ms, "10s"}, {1'500ms, "1.5s"}, {1'250ms, "1.25s"},
              {300ms, "300ms"},  {60'000ms, "60s"}, {0ms, "0ns"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shown);
    EXPECT_EQ(quic_op_bound_text(row.bound),
              std::string("broker QUIC op exceeded the ") + row.shown +
                  " bound (peer unresponsive) — failing as an ordinary per-peer error");
  }
}

TEST(NetHostOps, ADialToASilentPortFailsAtTheBoundAndTheNextOneWorks) {
  auto a = start_host();
  auto b = start_host(300ms);
  ASSERT_TRUE(a && b);
  testing::SilentPeer silent;
  const quic::EndpointAddr nobody = silent.addr();

  const auto started = std::chrono::steady_clock::now();
  auto dialed = b->dial(nobody);
  ASSERT_FALSE(dialed);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(dialed.error(), (base::IoError{IoErrorKind::other, quic_op_bound_text(300ms)}));
  EXPECT_EQ(b->conn_count(), 0u);
  EXPECT_EQ(presence_next_seq(*b), 0u);

  auto next = b->dial(addr_of(*a));
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(next->conn_id, 1u);
}

// A dial whose connection is registered just past the bound answers with it, so the broker's
// answer and the tables agree. The test holds the dialer's presence log while the dial, its row
// in the table and so past its last wait, is given up at the bound: it answers only after that.
TEST(NetHostOps, ADialThatLandsJustPastTheBoundAnswersWithItsConnection) {
  testing::StandingClock clock;  // outlives the runtime it is set on
  auto a = start_host();
  auto b = start_host();
  ASSERT_TRUE(a && b);
  b->runtime().set_bound_clock(clock.clock());
  std::optional<base::IoResult<DialedConn>> dialed;
  std::thread dialer;
  {
    auto held = b->shared().presence.lock();
    dialer = std::thread([&] { dialed = b->dial(addr_of(*a)); });
    EXPECT_TRUE(eventually([&] { return a->conn_count() == 1; }));
    EXPECT_TRUE(eventually([&] { return b->conn_count() == 1; }));
    clock.move_past_bounds();
    EXPECT_TRUE(clock.wait_for_waits_over(1));
  }
  dialer.join();
  ASSERT_TRUE(dialed && *dialed) << (dialed ? dialed->error().text : "no answer");
  EXPECT_EQ((*dialed)->conn_id, 1u);
  EXPECT_EQ(b->conn_count(), 1u);
  EXPECT_EQ(b->conn_remote_id_hex(1), a->node_id_hex());
  EXPECT_EQ(presence_next_seq(*b), 1u);  // its "connected" event
}

TEST(NetHostOps, ADialThatFailsCarriesTheConnectText) {
  auto host = start_host();
  ASSERT_TRUE(host);
  quic::EndpointAddr nowhere;
  randombytes_buf(nowhere.node_id.data(), nowhere.node_id.size());
  auto dialed = host->dial(nowhere);
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().kind, IoErrorKind::other);
  EXPECT_TRUE(dialed.error().text.starts_with("connect failed: ")) << dialed.error().text;
  EXPECT_EQ(host->conn_count(), 0u);
}

// A send that outlives the bound may have delivered part of its bytes: the stream's send half is
// reset and later sends on it fail, so no record is ever spliced. The same holds for sends through
// a pipelined sender, where the send begun after the late one fails instead of waiting for ever.
TEST(NetHostOps, ASendThatOutlivesTheBoundBreaksItsStream) {
  for (const bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "one by one");
    auto host = start_host(300ms);
    ASSERT_TRUE(host);
    const DialedConn self = host->dial_loopback();
    auto near = host->open_stream(self.conn_id);
    ASSERT_TRUE(near);
    // The far end's subscriber does not read, so the far end stops draining the pipe until the
    // test hangs the subscriber up; its own send time-out is far beyond the bound.
    FrameSink stalled(FrameSink::Mode::stalled, testing::kWaitBound);
    ASSERT_TRUE(host->subscribe_stream(1, stalled.writer, 0));

    const auto first = pattern(10);
    const auto big = pattern(4u << 20);
    const auto small = pattern(10);
    // The sends in order, with their finish; the pipelined ones queue up behind one another.
    const std::vector<std::pair<std::span<const std::uint8_t>, bool>> sends = {
        {first, false}, {big, false}, {small, false}, {{}, true}};
    std::vector<base::IoResult<void>> results;
    if (pipelined) {
      auto sender = host->stream_sender();
      std::vector<std::future<base::IoResult<void>>> futures;
      for (const auto& [bytes, finish] : sends) {
        futures.push_back(sender->begin(*near, bytes, finish));
      }
      for (auto& future : futures) results.push_back(future.get());
    } else {
      for (const auto& [bytes, finish] : sends) {
        results.push_back(host->send_on_stream(*near, bytes, finish));
      }
    }
    EXPECT_TRUE(results[0]);
    ASSERT_FALSE(results[1]);
    EXPECT_EQ(results[1].error(), (base::IoError{IoErrorKind::other, quic_op_bound_text(300ms)}));
    // Every later send fails at once: the half was reset under them.
    for (std::size_t i = 2; i < results.size(); ++i) {
      ASSERT_FALSE(results[i]);
      EXPECT_EQ(results[i].error().kind, IoErrorKind::other);
      EXPECT_TRUE(results[i].error().text.starts_with("stream send half was reset"))
          << results[i].error().text;
    }

    // What reached the far end is the first send and a clean prefix of the big one, then the end.
    stalled.hang_up();
    ASSERT_TRUE(eventually([&] { return find_stream(*host, 1)->finished; }));
    FrameSink reader;
    ASSERT_TRUE(host->subscribe_stream(1, reader.writer, 0));
    ASSERT_TRUE(reader.wait_for_kind("net-stream-eof"));
    const auto got = stream_bytes(reader.frames(), 0);
    ASSERT_GE(got.size(), first.size());
    ASSERT_LT(got.size(), first.size() + big.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin()));
    EXPECT_TRUE(std::equal(got.begin() + first.size(), got.end(), big.begin()));
  }
}

// Two hosts whose A keeps little: a budget of a few blocks, a short window, few untaken streams,
// and no spill unless a test gives it one.
class TwoSmallHosts : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kBudgetBlocks = 8;
  static constexpr std::uint64_t kUntaken = 4;
  static constexpr std::uint64_t kGivenUpRead = 4 << 20;

  void SetUp() override {
    NetHostConfig config = testing::loopback_config(2s);
    config.streams.chunk_budget_bytes = kBudgetBlocks * kChunkBlockBytes;
    config.streams.spill_budget_bytes = spill_budget;
    config.streams.max_untaken_streams = untaken_cap;
    config.streams.max_node_untaken_streams = node_untaken_cap;
    config.streams.given_up_read_bytes = given_up_read_bytes;
    config.streams.given_up_read_for = given_up_read_for;
    auto started = start_net_host(std::move(config));
    ASSERT_TRUE(started) << started.error().text;
    a = std::move(*started);
    b = start_host(2s);
    ASSERT_TRUE(b);
    auto dialed = b->dial(addr_of(*a));
    ASSERT_TRUE(dialed) << dialed.error().text;
    b_conn = dialed->conn_id;
  }

  // Opens a stream on B and sends `bytes` on it, finishing it when asked; its id on B.
  std::uint64_t send_from_b(const std::vector<std::uint8_t>& bytes, bool finish) {
    auto stream_id = b->open_stream(b_conn);
    EXPECT_TRUE(stream_id) << stream_id.error().text;
    if (!stream_id) return 0;
    auto sent = b->send_on_stream(*stream_id, bytes, finish);
    EXPECT_TRUE(sent) << sent.error().text;
    return *stream_id;
  }

  std::size_t blocks_out_at_a() { return a->shared().memory->pool().blocks_out(); }

  // A's side answers and finishes the stream B opened, which gives it up; then B sends on it
  // without pause until a send fails, which must come before `most` bytes. A keeps nothing of the
  // stream and lets it go.
  void expect_a_stops_the_flood(std::uint64_t most) {
    const std::uint64_t at_b = send_from_b(pattern(1000), false);
    ASSERT_TRUE(eventually([&] { return find_stream(*a, 1).has_value(); }));
    FrameSink server;
    ASSERT_TRUE(a->subscribe_stream(1, server.writer, 0));
    ASSERT_TRUE(a->send_on_stream(1, pattern(20), true));
    const auto block = pattern(kMaxChunkBytes);
    std::uint64_t sent = 0;
    base::IoResult<void> outcome;
    while (sent < most) {
      outcome = b->send_on_stream(at_b, block, false);
      if (!outcome) break;
      sent += block.size();
    }
    ASSERT_FALSE(outcome) << "B sent " << sent << " bytes into a refused stream";
    EXPECT_EQ(outcome.error().kind, IoErrorKind::other);
    EXPECT_TRUE(eventually([&] { return !find_stream(*a, 1); }));
    EXPECT_TRUE(eventually([&] { return blocks_out_at_a() == 0; }));
  }

  std::uint64_t untaken_cap = kUntaken;
  std::uint64_t node_untaken_cap = kMaxNodeUntakenStreams;
  std::uint64_t spill_budget = 0;
  std::uint64_t given_up_read_bytes = kGivenUpRead;
  // Long enough that the bound of bytes is the one that bites, unless a test says otherwise.
  std::chrono::milliseconds given_up_read_for = 60s;
  std::unique_ptr<QuicNetHost> a;
  std::unique_ptr<QuicNetHost> b;
  std::uint64_t b_conn = 0;
};

// Many finished streams, together far more than A's budget: A keeps no more than its budget and
// drops nothing no subscriber was sent; a subscriber that comes late to each in turn gets all of
// it, and the streams it was sent in full make room for the next ones. Their rows stay until A's
// side answers them.
class TwoSmallHostsManyUntaken : public TwoSmallHosts {
 protected:
  TwoSmallHostsManyUntaken() { untaken_cap = kMaxUntakenStreams; }
};

TEST_F(TwoSmallHostsManyUntaken, FinishedStreamsPastTheBudgetWaitForSubscribersAndLoseNothing) {
  constexpr int kStreams = 12;
  constexpr std::size_t kBytes = 150'000;  // at least three chunks each
  for (int i = 0; i < kStreams; ++i) send_from_b(pattern(kBytes, i), true);
  ASSERT_TRUE(eventually([&] { return a->list_streams().size() == kStreams; }));
  // Nobody reads them yet: they fill the budget but for the block kept for streams that are read.
  ASSERT_TRUE(eventually([&] { return blocks_out_at_a() == kBudgetBlocks - 1; }));

  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE("stream " + std::to_string(i + 1));
    ASSERT_NO_FATAL_FAILURE(expect_replay(*a, i + 1, pattern(kBytes, i)));
    EXPECT_LE(a->shared().memory->pool().blocks_made(), kBudgetBlocks);
    EXPECT_FALSE(a->list_streams().empty());  // the listing answers throughout
  }
  // Each stream was sent in full and has no subscriber: the first ones made room for the last and
  // keep nothing, the last ones keep their chunks for a replaced subscriber. No row has gone: A's
  // side has yet to finish any of them.
  EXPECT_EQ(a->list_streams().size(), static_cast<std::size_t>(kStreams));
  FrameSink late;
  ASSERT_TRUE(a->subscribe_stream(1, late.writer, 0));
  ASSERT_TRUE(late.wait_for_kind("net-stream-eof"));
  EXPECT_EQ(late.frames().size(), 1u) << "stream 1 kept chunks";
  // Its answer sent, the stream leaves the table.
  ASSERT_TRUE(a->send_on_stream(1, {}, true));
  EXPECT_FALSE(find_stream(*a, 1));
  EXPECT_EQ(a->subscribe_stream(1, FrameSink().writer, 0).error(),
            (base::IoError{IoErrorKind::not_found, "no such stream 1"}));
}

// With a spill, the streams sent in full need no disk all the same: their subscriber took their
// end, so memory gives them up for room as it would without a spill, and nothing is written.
class TwoSmallHostsWithSpill : public TwoSmallHostsManyUntaken {
 protected:
  TwoSmallHostsWithSpill() { spill_budget = 1 << 30; }
};

TEST_F(TwoSmallHostsWithSpill, StreamsSentInFullNeedNoDisk) {
  constexpr int kStreams = 12;
  constexpr std::size_t kBytes = 150'000;
  for (int i = 0; i < kStreams; ++i) send_from_b(pattern(kBytes, i), true);
  ASSERT_TRUE(eventually([&] { return a->list_streams().size() == kStreams; }));
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE("stream " + std::to_string(i + 1));
    ASSERT_NO_FATAL_FAILURE(expect_replay(*a, i + 1, pattern(kBytes, i)));
  }
  EXPECT_EQ(a->list_streams().size(), static_cast<std::size_t>(kStreams));
  ASSERT_NE(a->shared().memory->spill(), nullptr);
  // The last one is whole; the first made room for the others rather than go to the spill (what
  // the spill holds is what memory wanted room from while the replays were under way).
  ASSERT_NO_FATAL_FAILURE(expect_replay(*a, kStreams, pattern(kBytes, kStreams - 1)));
  FrameSink late;
  ASSERT_TRUE(a->subscribe_stream(1, late.writer, 0));
  ASSERT_TRUE(late.wait_for_kind("net-stream-eof"));
  EXPECT_EQ(late.frames().size(), 1u) << "stream 1 kept chunks";
}

// The spill lives beside the node's own state, on the disk that holds it, in a folder only the
// node's user may enter, made when missing: not in the system's temporary folder, which on many
// systems is memory.
TEST_F(TwoSmallHostsWithSpill, TheSpillLivesInAFolderOfTheStateRootThatOnlyItsUserMayEnter) {
  const char* home = std::getenv("YAV_HOME");
  ASSERT_NE(home, nullptr) << "the tests run with a state root of their own";
  ASSERT_NE(a->shared().memory->spill(), nullptr);
  EXPECT_EQ(a->shared().memory->spill()->dir(), std::filesystem::path(home) / "spill");
  struct stat info {};
  ASSERT_EQ(::stat((std::filesystem::path(home) / "spill").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// Past the cap of finished streams that no subscriber took, the peer's new streams are refused
// with a line naming it; once a subscriber takes one, a new stream is accepted again.
TEST_F(TwoSmallHosts, APeersNewStreamsAreRefusedWhileTooManyOfItsFinishedOnesWait) {
  ::testing::internal::CaptureStderr();
  for (std::uint64_t i = 0; i < kUntaken; ++i) send_from_b(pattern(10, i), true);
  ASSERT_TRUE(eventually([&] { return a->list_streams().size() == kUntaken; }));
  ASSERT_TRUE(eventually([&] {
    for (const auto& info : a->list_streams()) {
      if (!info.finished) return false;
    }
    return true;
  }));
  const std::uint64_t refused = send_from_b(pattern(10), true);
  // B hears of the refusal: its stream ends without an answer.
  ASSERT_TRUE(eventually([&] { return find_stream(*b, refused)->finished; }));
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(diagnostics.find("refusing new streams from peer " + b->node_id_hex()),
            std::string::npos)
      << diagnostics;
  EXPECT_EQ(a->list_streams().size(), kUntaken);

  FrameSink taker;
  ASSERT_TRUE(a->subscribe_stream(1, taker.writer, 0));
  send_from_b(pattern(10), true);
  EXPECT_TRUE(eventually([&] { return find_stream(*a, kUntaken + 1).has_value(); }));
}

// The cap of untaken finished streams is the peer's, whichever connection brought them: a second
// connection of B finds it reached. Streams nobody took go once the linger has passed, as a peer
// that is gone leaves them, and B's new streams are taken again.
TEST_F(TwoSmallHosts, UntakenStreamsCountPerPeerAndGoAfterTheLinger) {
  for (std::uint64_t i = 0; i < kUntaken; ++i) send_from_b(pattern(10, i), true);
  const auto all_finished = [&] {
    const auto listed = a->list_streams();
    return listed.size() == kUntaken &&
           std::all_of(listed.begin(), listed.end(), [](const auto& s) { return s.finished; });
  };
  ASSERT_TRUE(eventually(all_finished));
  auto again = b->dial(addr_of(*a));
  ASSERT_TRUE(again) << again.error().text;
  b_conn = again->conn_id;
  ::testing::internal::CaptureStderr();
  const std::uint64_t refused = send_from_b(pattern(10), true);
  ASSERT_TRUE(eventually([&] { return find_stream(*b, refused)->finished; }));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a->list_streams().size(), kUntaken);

  sweep_streams_once(a->shared(), StreamClock::now() + kFinishedStreamLinger);
  EXPECT_TRUE(a->list_streams().empty());
  const std::uint64_t taken = send_from_b(pattern(10), true);
  EXPECT_NE(taken, 0u);
  EXPECT_TRUE(eventually([&] { return a->list_streams().size() == 1; }));
}

// Fresh keys bring no fresh allowance: past the node's cap of untaken streams, counted over all
// peers, a peer with none of its own waiting, from a network that holds none either, has its new
// streams refused too, with a line that says why. Once a subscriber takes one, a new stream is
// accepted again.
class TwoSmallHostsAndMore : public TwoSmallHosts {
 protected:
  // A network's half: fewer than a peer's cap, and two networks' worth of blocks fit A's budget.
  static constexpr std::uint64_t kPerNetwork = kUntaken - 1;
  TwoSmallHostsAndMore() { node_untaken_cap = 2 * kPerNetwork; }
};

TEST_F(TwoSmallHostsAndMore, TheNodesCapOfUntakenStreamsCountsThemOverAllPeers) {
  // C and D reach A from networks of their own.
  testing::UdpForwarder forwarder(testing::v4_of(*a), {"127.0.1.1", "127.0.2.1"});
  const auto peer_through =
      [&](std::size_t lane) -> std::pair<std::unique_ptr<QuicNetHost>, std::uint64_t> {
    auto host = start_host(2s);
    EXPECT_TRUE(host);
    if (!host) return {};
    quic::EndpointAddr to;
    to.node_id = addr_of(*a).node_id;
    to.add_direct(forwarder.front(lane));
    auto dialed = host->dial(to);
    EXPECT_TRUE(dialed) << dialed.error().text;
    return {std::move(host), dialed ? dialed->conn_id : 0};
  };
  const auto send_from = [&](QuicNetHost& host, std::uint64_t conn_id,
                             const std::vector<std::uint8_t>& bytes) -> std::uint64_t {
    auto stream_id = host.open_stream(conn_id);
    EXPECT_TRUE(stream_id) << stream_id.error().text;
    if (!stream_id) return 0;
    EXPECT_TRUE(host.send_on_stream(*stream_id, bytes, true));
    return *stream_id;
  };
  const auto finished_at_a = [&](std::size_t count) {
    const auto listed = a->list_streams();
    return listed.size() == count &&
           std::all_of(listed.begin(), listed.end(), [](const auto& s) { return s.finished; });
  };
  auto [c, c_conn] = peer_through(0);
  auto [d, d_conn] = peer_through(1);
  ASSERT_TRUE(c && d);
  for (std::uint64_t i = 0; i < kPerNetwork; ++i) send_from_b(pattern(10, i), true);
  ASSERT_TRUE(eventually([&] { return finished_at_a(kPerNetwork); }));
  for (std::uint8_t i = 0; i < kPerNetwork; ++i) send_from(*c, c_conn, pattern(10, i));
  ASSERT_TRUE(eventually([&] { return finished_at_a(2 * kPerNetwork); }));

  ::testing::internal::CaptureStderr();
  const std::uint64_t refused = send_from(*d, d_conn, pattern(10));
  // D hears of the refusal: its stream ends without an answer.
  const bool ended = eventually([&] {
    const auto at_d = find_stream(*d, refused);
    return at_d && at_d->finished;
  });
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended) << "D's stream was taken past the node's cap";
  EXPECT_NE(diagnostics.find("net host: refusing new streams from peer " + d->node_id_hex() +
                             " on conn 3: 6 streams of all peers wait for a subscriber"),
            std::string::npos)
      << diagnostics;
  EXPECT_EQ(a->list_streams().size(), 2 * kPerNetwork);

  FrameSink taker;
  ASSERT_TRUE(a->subscribe_stream(1, taker.writer, 0));
  send_from(*d, d_conn, pattern(10));
  EXPECT_TRUE(eventually([&] { return find_stream(*a, 2 * kPerNetwork + 1).has_value(); }));
}

// The peer may have only so many streams open at once; one whose end it sent counts no more,
// though A never answered it. (The streams wait for no brain: A's cap of untaken streams is above
// them all.)
TEST_F(TwoSmallHostsManyUntaken, APeerGetsStreamCreditBackWhenItFinishesAStream) {
  constexpr std::uint64_t kOpen = 256;
  std::vector<std::uint64_t> open;
  for (std::uint64_t i = 0; i < kOpen; ++i) open.push_back(send_from_b(pattern(1), false));
  // The next one waits for credit that does not come: the open outlives B's bound.
  auto over = b->open_stream(b_conn);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, quic_op_bound_text(2s));
  // B ends one of its streams; A has not answered it, yet B may open another.
  ASSERT_TRUE(b->send_on_stream(open.front(), {}, true));
  const std::uint64_t next = send_from_b(pattern(1), false);
  EXPECT_NE(next, 0u);
}

// A stream whose peer has gone quiet waits for its next read with one block of A's memory, not
// with as many as a fast stream's read takes: idle streams do not pin the node's memory.
TEST_F(TwoSmallHosts, AQuietStreamWaitsWithOneBlock) {
  const std::uint64_t at_b = send_from_b(pattern(10, 1), false);
  ASSERT_NE(at_b, 0u);
  ASSERT_TRUE(eventually([&] {
    const auto streams = a->list_streams();
    return streams.size() == 1 && streams.front().next_seq == 1;
  }));
  // The chunk kept for a subscriber, and the block of the read that waits.
  EXPECT_TRUE(eventually([&] { return blocks_out_at_a() == 2; }));
  EXPECT_EQ(blocks_out_at_a(), 2u);
}

// Once A's side has refused a stream with its answer and finish, A reads only so much more of it,
// and throws that away: the peer's sends fail soon instead of pouring in.
TEST_F(TwoSmallHosts, ARefusedStreamStopsThePeersSending) {
  expect_a_stops_the_flood(256ull << 20);
}

// The time A reads on a stream it gave up counts from the give-up, not from the peer's last
// byte: a peer that never pauses, and has far more than the bound of bytes left to send, is
// stopped once the time is up.
class TwoSmallHostsReadingBriefly : public TwoSmallHosts {
 protected:
  TwoSmallHostsReadingBriefly() {
    given_up_read_bytes = 1ull << 40;
    given_up_read_for = 100ms;
  }
};

TEST_F(TwoSmallHostsReadingBriefly, AGivenUpStreamIsStoppedAtItsTimeThoughThePeerNeverPauses) {
  expect_a_stops_the_flood(1ull << 30);
}

TEST_F(TwoHosts, APairingConnectionGoesToTheResponderAndIsNeverRegistered) {
  FrameSink presence;
  a->subscribe_presence(presence.writer, 0);
  const quic::Endpoint dialer = b->endpoint();
  const quic::EndpointAddr to = addr_of(*a);
  const proto::PublicKey own = b->own_public_key();
  // A holds no subnet: its responder answers the Hello with the unknown-subnet abort.
  auto outcome = b->runtime().block_on(
      [](quic::Endpoint ep, quic::EndpointAddr to,
         proto::PublicKey own) -> quic::Task<std::expected<void, pairing::PairingError>> {
        auto conn = co_await net::connect_with_alpn(ep, to, std::string(kPairAlpn));
        if (!conn) co_return std::unexpected(pairing::protocol_error(conn.error().display()));
        store::SubnetStore subnets;
        store::RosterStore roster;
        const pairing::JoinClaim claim{"lab", "123456", 0, 0, std::nullopt};
        auto outcome = co_await pairing::run_pairing_initiator(*conn, own, claim, subnets, roster);
        co_return outcome;
      }(dialer, to, own));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "pairing rejected: unknown subnet lab");
  EXPECT_EQ(a->conn_count(), 0u);
  EXPECT_EQ(presence_next_seq(*a), 0u);
  EXPECT_TRUE(presence.frames().empty());
}

TEST_F(TwoHosts, PairJoinRunsTheJoinerAgainstTheGivenResponder) {
  const PairJoinOutcome outcome = b->spawn_pair_join("lab", "123456", addr_of(*a));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "responder holds no subnet 'lab'");
  EXPECT_EQ(outcome.error().reply_class(), "unknown-subnet");
}

}  // namespace
}  // namespace yav::nethost
