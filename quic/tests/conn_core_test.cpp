/*
 * Runs a client and a server ConnCore against each other in memory, without sockets or real time,
 * and checks how close reasons are printed. Each turn of the transfer delivers the datagrams that
 * are due, fires expired timers, queues and reads stream bytes, and lets both ends write. Only
 * when neither end wrote does the fake clock jump to the next arrival or timer. Minutes of
 * protocol time thus pass quickly, and the fixed random seed makes the losses repeatable.
 */
#include "quic/conn_core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace yav::quic::detail {
namespace {

constexpr Tstamp kMs = 1'000'000;

// The values repeat every 251 bytes, which no power-of-two size is a multiple of, so misplaced
// pieces show. A 256 KiB piece ends 100 into the cycle, so the next one starts with 100, not 0.
std::vector<std::uint8_t> pattern(std::size_t n, std::size_t from = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((from + i) % 251);
  return out;
}

// The same seed gives the same identity, so the client can name the key of a server that is built
// later.
std::shared_ptr<const TlsIdentity> identity(std::uint8_t seed) {
  KeyBytes secret{};
  secret.fill(seed);
  auto id = TlsIdentity::create(secret);
  EXPECT_TRUE(id.has_value());
  return *id;
}

// Two connection cores joined by an in-memory wire with a fixed one-way delay that drops a share
// of the datagrams (the same ones on every run), driven by a fake clock. The client sends
// `total` bytes on one stream and finishes it; the server reads them all.
class LossyTransfer {
 public:
  struct Setup {
    bool local_path;    // the path never leaves the host: large datagrams, in-flight bound
    double loss;        // share of datagrams dropped, both ways
    std::size_t total;  // bytes the client sends
  };

  explicit LossyTransfer(Setup setup) : setup_(setup), drop_(setup.loss) {
    config_.keep_alive_interval = std::chrono::milliseconds(15'000);
    config_.max_idle_timeout = std::chrono::milliseconds(60'000);
    auto addr = [](const char* text) {
      auto a = SocketAddr::parse(text);
      EXPECT_TRUE(a.has_value());
      return a.value_or(SocketAddr{});
    };
    client_path_ = {addr(setup.local_path ? "127.0.0.1:1000" : "192.0.2.1:1000"),
                    addr(setup.local_path ? "127.0.0.1:2000" : "192.0.2.2:2000")};
    // The server sees the same path from the other end, with local and remote swapped.
    server_path_ = {client_path_.remote, client_path_.local};
    if (setup.local_path) {
      // Both ends must get these values, as each sizes its own datagrams. On a network path the
      // defaults of Path stay.
      for (Path* p : {&client_path_, &server_path_}) {
        p->known_payload = 65'507;
        p->max_in_flight = 2u << 20;
      }
    }
  }

  // Runs until the server has every byte and the end, or the clock reaches `limit`. Returns the
  // bytes the server read.
  std::vector<std::uint8_t> run(Tstamp limit) {
    // The client expects the key of identity(2), which deliver_due gives the server, and both
    // sides offer the protocol "t".
    auto c = ConnCore::client(identity(1), config_, client_path_, pool_, identity(2)->public_key(),
                              "t", now_);
    EXPECT_TRUE(c.has_value()) << c.error();
    if (!c) return {};
    client_ = std::move(*c);
    const auto data = pattern(setup_.total);
    std::size_t queued = 0;
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> piece(1u << 20);
    bool fin = false;
    std::optional<std::int64_t> sid, rid;
    // The cap on turns ends a run whose clock stops moving; the check of `fin` after the loop then
    // reports it.
    for (int turn = 0; turn < 2'000'000 && now_ < limit && !fin; ++turn) {
      // Arrivals go before timers, so an acknowledgement due at the same instant as a timer is
      // read before the expiry is looked at.
      deliver_due();
      for (ConnCore* core : {client_.get(), server_.get()}) {
        if (core && core->expiry() <= now_) core->on_expiry(now_);
      }
      if (client_->state() == ConnCore::State::open && !sid) sid = client_->open_bidi();
      if (sid) {
        // Keep the send buffer topped up to 4 MiB, then finish.
        while (queued < data.size() && client_->send_buffered(*sid) < (4u << 20)) {
          // The level is checked before each piece, so the buffer can pass 4 MiB, by less than one
          // piece of 256 KiB.
          const std::size_t n = std::min<std::size_t>(256 << 10, data.size() - queued);
          EXPECT_TRUE(client_->queue_send(*sid, std::span(data).subspan(queued, n)));
          queued += n;
          // The finish follows the last piece, so `total` must be above 0: with no bytes to queue,
          // the loop body never runs.
          if (queued == data.size()) {
            EXPECT_TRUE(client_->queue_finish(*sid));
          }
        }
      }
      if (server_) {
        if (!rid) rid = server_->take_incoming_stream();
        while (rid) {
          auto r = server_->read(*rid, piece);
          if (!r) break;
          EXPECT_FALSE(r->error) << *r->error;
          if (r->error) return got;
          if (r->fin) {
            fin = true;
            break;
          }
          got.insert(got.end(), piece.begin(),
                     piece.begin() + static_cast<std::ptrdiff_t>(r->size));
        }
      }
      // Both ends write before either result is tested, so neither starves the other. While one
      // still sends, the clock stands still.
      const bool client_sent = write(*client_, to_server_);
      const bool server_sent = server_ && write(*server_, to_client_);
      if (client_sent || server_sent) continue;
      // Nothing to do now: move the clock to the next arrival or timer.
      Tstamp next = std::min(client_->expiry(), server_ ? server_->expiry() : UINT64_MAX);
      if (!to_server_.empty()) next = std::min(next, to_server_.front().at);
      if (!to_client_.empty()) next = std::min(next, to_client_.front().at);
      // No timer and nothing on the wire means both ends wait for each other for good.
      EXPECT_NE(next, UINT64_MAX) << "nothing left to happen";
      if (next == UINT64_MAX) break;
      // Moves by at least 1, so an expiry already in the past cannot hold the clock in place.
      now_ = std::max(now_ + 1, next);
    }
    EXPECT_TRUE(fin) << "stream did not end; read " << got.size() << " of " << setup_.total;
    EXPECT_FALSE(client_->is_closed()) << client_->close_info()->text();
    return got;
  }

  std::size_t dropped() const { return dropped_; }
  std::size_t largest_datagram() const { return largest_; }

 private:
  struct InFlight {
    Tstamp at;
    std::vector<std::uint8_t> bytes;
  };

  // Writes what `core` has to send onto `wire`; true when it wrote anything.
  bool write(ConnCore& core, std::deque<InFlight>& wire) {
    std::vector<std::size_t> sizes;
    auto written = core.write_packets(out_, 64, sizes, now_);
    // The datagrams lie back to back in `out_`, so `at` moves on for dropped ones too.
    std::size_t at = 0;
    for (std::size_t size : sizes) {
      // Measured before the drop, so the largest size counts datagrams that never arrive.
      largest_ = std::max(largest_, size);
      if (drop_(rng_)) {
        ++dropped_;
      } else {
        // Every datagram has the same delay and the clock never goes back, so the queue stays
        // sorted by arrival and its front is the next one due.
        wire.push_back(
            {now_ + kMs, std::vector<std::uint8_t>(out_.begin() + at, out_.begin() + at + size)});
      }
      at += size;
    }
    // True even if every datagram was dropped: the core has still made progress.
    return written.bytes > 0;
  }

  void deliver_due() {
    while (!to_server_.empty() && to_server_.front().at <= now_) {
      auto d = std::move(to_server_.front());
      to_server_.pop_front();
      // The server comes into being with the first datagram ngtcp2 accepts as the start of a
      // connection. Any before it are discarded, and the client's timers make it send again. The
      // accepted datagram is then read like the rest, since it carries the start of the handshake.
      if (!server_) {
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, d.bytes.data(), d.bytes.size()) != 0) continue;
        auto s = ConnCore::server(identity(2), config_, server_path_, pool_, {"t"}, hd,
                                  std::nullopt, now_);
        ASSERT_TRUE(s.has_value()) << s.error();
        server_ = std::move(*s);
      }
      server_->read_packet(d.bytes, now_);
    }
    while (!to_client_.empty() && to_client_.front().at <= now_) {
      client_->read_packet(to_client_.front().bytes, now_);
      to_client_.pop_front();
    }
  }

  Setup setup_;
  TransportConfig config_;
  Path client_path_, server_path_;
  std::shared_ptr<BlockPool> pool_ = std::make_shared<BlockPool>();
  std::unique_ptr<ConnCore> client_, server_;
  std::deque<InFlight> to_server_, to_client_;
  std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(64 * 65'536);
  // The constant seed fixes the sequence of drops, so a failing row fails again in the same way.
  std::mt19937 rng_{12345};
  std::bernoulli_distribution drop_;
  Tstamp now_ = 1'000 * kMs;
  std::size_t dropped_ = 0;
  std::size_t largest_ = 0;
};

TEST(CloseInfo, APeersReasonCannotEndOrForgeTheLine) {
  struct Row {
    CloseInfo info;
    std::string text;
  };
  // Line breaks, tabs and direction marks must come out as visible escapes, while ordinary
  // brackets stay. In the last row 0x178 is 0x100 plus 0x78, the range QUIC keeps for TLS alerts,
  // hence alert 120.
  const Row rows[] = {
      {{CloseInfo::Kind::peer_application, 0, "room (members only)\nPAIRED:\u202e"},
       "closed by peer: 0 (room (members only)\\nPAIRED:\\u{202e})"},
      {{CloseInfo::Kind::peer_transport, 2, "busy\r\u200f"},
       "aborted by peer: transport error 2 (busy\\r\\u{200f})"},
      {{CloseInfo::Kind::peer_transport, 0x178, "no\tprotocol"},
       "aborted by peer: the cryptographic handshake failed: alert 120 (no\\tprotocol)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.info.text(), row.text);
  }
}

TEST(ConnCore, EveryByteArrivesInOrderThroughALossyPath) {
  struct Row {
    const char* name;
    LossyTransfer::Setup setup;
    std::size_t max_datagram;
  };
  const Row rows[] = {
      {"network path, no loss", {false, 0.0, 2u << 20}, kMaxNetworkPayload},
      {"network path, 1% loss", {false, 0.01, 2u << 20}, kMaxNetworkPayload},
      {"network path, 5% loss", {false, 0.05, 1u << 20}, kMaxNetworkPayload},
      {"local path, no loss", {true, 0.0, 16u << 20}, 65'507},
      {"local path, 1% loss", {true, 0.01, 64u << 20}, 65'507},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LossyTransfer transfer(row.setup);
    // The limit is ten minutes on the fake clock, not of test time.
    const auto got = transfer.run(600'000 * kMs);
    EXPECT_EQ(got.size(), row.setup.total);
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of bytes.
    EXPECT_TRUE(got == pattern(row.setup.total));
    // Guards the test itself: a lossy row must really have lost something, and a row without loss
    // nothing.
    EXPECT_EQ(transfer.dropped() > 0, row.setup.loss > 0);
    EXPECT_LE(transfer.largest_datagram(), row.max_datagram);
    if (row.setup.local_path) {
      // Large datagrams from the start, without probing.
      EXPECT_EQ(transfer.largest_datagram(), row.max_datagram);
    }
  }
}

}  // namespace
}  // namespace yav::quic::detail
