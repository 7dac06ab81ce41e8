#include "quic/endpoint.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "quic/runtime.hpp"

namespace yav::quic {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNet = "yav-core/net/0";
constexpr const char* kPair = "yav-core/pair/0";

std::array<std::uint8_t, 32> random_secret() {
  std::array<std::uint8_t, 32> s{};
  randombytes_buf(s.data(), s.size());
  return s;
}

EndpointConfig loopback_config(std::vector<std::string> alpns) {
  EndpointConfig cfg;
  cfg.secret_key = random_secret();
  cfg.alpns = std::move(alpns);
  cfg.bind.mode = BindMode::Loopback;
  cfg.relay.kind = RelayChoice::Kind::Disabled;
  cfg.no_mdns = true;
  cfg.transport.keep_alive_interval = 15s;
  cfg.transport.max_idle_timeout = 60s;
  return cfg;
}

// A dial's outcome with its error as the text the tests read.
std::expected<Connection, std::string> as_text(std::expected<Connection, ConnectError> dialed) {
  if (!dialed) return std::unexpected(std::move(dialed.error().text));
  return std::move(*dialed);
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

// Sends every byte of `data` in pieces of `piece` bytes, then finishes.
Task<bool> send_all(SendStream& send, const std::vector<std::uint8_t>& data, std::size_t piece) {
  for (std::size_t at = 0; at < data.size(); at += piece) {
    const auto n = std::min(piece, data.size() - at);
    auto wrote = co_await send.write_all(std::span(data).subspan(at, n));
    EXPECT_TRUE(wrote.has_value()) << wrote.error();
    if (!wrote) co_return false;
  }
  auto done = co_await send.finish();
  EXPECT_TRUE(done.has_value()) << done.error();
  co_return done.has_value();
}

// Buffers of odd sizes for one read, so that reads straddle the stream buffers' blocks.
constexpr std::array<std::size_t, 3> kOddBuffers{100'000, 7, 65'536};

// Everything up to the end, read into buffers of the given sizes at a time, which a read fills
// one after another.
Task<std::vector<std::uint8_t>> receive_all_into(RecvStream& recv,
                                                 std::vector<std::size_t> buffers) {
  std::vector<std::vector<std::uint8_t>> pieces;
  std::vector<std::span<std::uint8_t>> outs;
  std::size_t room = 0;
  for (std::size_t size : buffers) {
    pieces.emplace_back(size);
    outs.emplace_back(pieces.back());
    room += size;
  }
  std::vector<std::uint8_t> all;
  for (;;) {
    auto n = co_await recv.read_into(std::span<const std::span<std::uint8_t>>(outs));
    EXPECT_TRUE(n.has_value()) << n.error();
    if (!n || !*n) co_return all;
    EXPECT_GT(**n, 0u);
    EXPECT_LE(**n, room);
    std::size_t left = **n;
    for (const auto& piece : pieces) {
      const std::size_t take = std::min(left, piece.size());
      all.insert(all.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
      left -= take;
    }
  }
}

// Everything up to the end, in chunks of at most `max` bytes.
Task<std::vector<std::uint8_t>> receive_all_chunks(RecvStream& recv, std::size_t max) {
  std::vector<std::uint8_t> all;
  for (;;) {
    auto chunk = co_await recv.read_chunk(max);
    EXPECT_TRUE(chunk.has_value()) << chunk.error();
    if (!chunk || !*chunk) co_return all;
    EXPECT_LE((*chunk)->size(), max);
    all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

// A relay on loopback that forwards datagrams between a client and `server` and loses a share of
// them, the same ones on every run: the first sender it hears from other than the server is the
// client.
class LossyRelay {
 public:
  LossyRelay(SocketAddr server, double loss) : server_(server), drop_(loss) {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int size = 8 << 20;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_storage ss{};
    socklen_t len = SocketAddr::v4_loopback(0).to_sockaddr(ss);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    len = sizeof ss;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    address_ = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
    thread_ = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
  }
  SocketAddr address() const { return address_; }
  std::size_t forwarded() const { return forwarded_; }
  std::size_t dropped() const { return dropped_; }

 private:
  void run() {
    std::vector<std::uint8_t> buffer(65'536);
    std::optional<SocketAddr> client;
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const auto n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0,
                                reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) continue;
      const auto sender = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from));
      if (sender != server_) client = sender;
      const auto to = sender == server_ ? client : std::optional<SocketAddr>(server_);
      if (!to) continue;
      if (drop_(rng_)) {
        ++dropped_;
        continue;
      }
      sockaddr_storage dest{};
      const socklen_t dest_len = to->to_sockaddr(dest);
      (void)::sendto(fd_.get(), buffer.data(), static_cast<std::size_t>(n), 0,
                     reinterpret_cast<sockaddr*>(&dest), dest_len);
      ++forwarded_;
    }
  }

  SocketAddr server_;
  SocketAddr address_;
  base::UniqueFd fd_;
  std::mt19937 rng_{2024};
  std::bernoulli_distribution drop_;
  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> forwarded_ = 0;
  std::atomic<std::size_t> dropped_ = 0;
  std::thread thread_;
};

class EndpointTest : public ::testing::Test {
 protected:
  Runtime rt{2, "yav-quic-test"};

  Endpoint bind(std::vector<std::string> alpns = {kNet, kPair}) {
    auto ep = Endpoint::bind(rt.executor(), loopback_config(std::move(alpns)));
    EXPECT_TRUE(ep.has_value()) << ep.error();
    return *ep;
  }

  // Connects `a` to `b` (at `via` when given) and returns both sides, bounded.
  std::pair<Connection, Connection> connect(const Endpoint& a, const Endpoint& b,
                                            std::string alpn = kNet,
                                            std::optional<EndpointAddr> via = std::nullopt) {
    auto both = rt.block_on_for(
        [](Endpoint a, Endpoint b, std::string alpn,
           EndpointAddr to) -> Task<std::pair<std::expected<Connection, std::string>,
                                              std::expected<Connection, std::string>>> {
          using namespace asio::experimental::awaitable_operators;
          auto accept_one = [](Endpoint b) -> Task<std::expected<Connection, std::string>> {
            auto in = co_await b.accept();
            if (!in) co_return std::unexpected("no incoming");
            co_return co_await in->accept();
          };
          auto dial = a.connect(to, alpn);
          auto take = accept_one(b);
          auto [dialed, accepted] = co_await (std::move(dial) && std::move(take));
          co_return std::make_pair(as_text(std::move(dialed)), std::move(accepted));
        }(a, b, alpn, via.value_or(b.addr())),
        10s);
    EXPECT_TRUE(both.has_value());
    EXPECT_TRUE(both->first.has_value()) << both->first.error();
    EXPECT_TRUE(both->second.has_value()) << both->second.error();
    return {*both->first, *both->second};
  }
};

TEST_F(EndpointTest, LoopbackListensOnBothLoopbackAddressesWithChosenPorts) {
  auto ep = bind();
  auto addr = ep.addr();
  ASSERT_EQ(addr.direct_addresses.size(), 2u);
  EXPECT_EQ(addr.direct_addresses[0].to_string().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(addr.direct_addresses[1].to_string().rfind("[::1]:", 0), 0u);
  EXPECT_NE(addr.direct_addresses[0].port, 0);
  EXPECT_NE(addr.direct_addresses[1].port, 0);
  EXPECT_FALSE(addr.relay_url.has_value());
  EXPECT_EQ(addr.node_id, ep.id());
}

TEST_F(EndpointTest, APortInUseFailsTheBind) {
  auto first = bind();
  auto cfg = loopback_config({kNet});
  cfg.bind = {BindMode::Port, 0};
  auto a = Endpoint::bind(rt.executor(), cfg);
  ASSERT_TRUE(a.has_value()) << a.error();
  // Port mode with an explicit taken port.
  const auto taken = a->addr().direct_addresses.front().port;
  cfg.bind = {BindMode::Port, taken};
  cfg.secret_key = random_secret();
  auto b = Endpoint::bind(rt.executor(), cfg);
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().find("Address already in use"), std::string::npos) << b.error();
}

// Whether a UDP socket of this process can take `port` on IPv4's loopback address now.
bool udp_port_free(std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  const socklen_t len = SocketAddr::v4_loopback(port).to_sockaddr(ss);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

TEST_F(EndpointTest, ADroppedEndpointGivesItsPortsBack) {
  std::uint16_t port = 0;
  {
    auto a = bind();
    auto b = bind();
    // Traffic first, so that the socket's reader has been at work when the endpoint goes.
    auto [dialed, accepted] = connect(a, b);
    port = a.addr().direct_addresses.front().port;
    ASSERT_FALSE(udp_port_free(port));
  }
  // The sockets close on the runtime once the last handle is gone, each of its descriptors.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!udp_port_free(port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(udp_port_free(port)) << "port " << port << " is still held";
}

TEST_F(EndpointTest, ACustomRelayMapIsRefused) {
  auto cfg = loopback_config({kNet});
  cfg.relay.kind = RelayChoice::Kind::Custom;
  cfg.relay.custom = std::make_shared<RelayMap>(RelayMap{{"https://relay.invalid"}});
  auto ep = Endpoint::bind(rt.executor(), cfg);
  ASSERT_FALSE(ep.has_value());
  EXPECT_EQ(ep.error(), "relay servers are not supported");
}

TEST_F(EndpointTest, BothSidesLearnEachOthersKeyAndTheChosenProtocol) {
  auto a = bind(), b = bind();
  auto [dialed, accepted] = connect(a, b, kPair);
  EXPECT_EQ(dialed.remote_id(), b.id());
  EXPECT_EQ(accepted.remote_id(), a.id());
  EXPECT_EQ(dialed.alpn(), kPair);
  EXPECT_EQ(accepted.alpn(), kPair);
  auto paths = accepted.paths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_FALSE(paths[0].closed);
  EXPECT_NE(std::find(a.addr().direct_addresses.begin(), a.addr().direct_addresses.end(),
                      paths[0].remote),
            a.addr().direct_addresses.end());
}

TEST_F(EndpointTest, ADialerWhoseTargetPresentsAnotherKeyIsRefused) {
  auto a = bind(), b = bind(), c = bind();
  auto addr = b.addr();
  addr.node_id = c.id();  // b's addresses, but c's id
  auto result = rt.block_on_for(
      [](Endpoint a, Endpoint b,
         EndpointAddr addr) -> Task<std::expected<Connection, std::string>> {
        auto serve = [](Endpoint b) -> Task<void> {
          while (auto in = co_await b.accept()) (void)co_await in->accept();
        };
        spawn_task(co_await asio::this_coro::executor, serve(b));
        auto dial = a.connect(addr, kNet);
        co_return as_text(co_await std::move(dial));
      }(a, b, addr),
      10s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_NE(result->error().find("was dialed"), std::string::npos) << result->error();
  // Both of b's addresses were tried, and the error names each.
  for (const auto& tried : addr.direct_addresses) {
    EXPECT_NE(result->error().find(tried.to_string() + ": "), std::string::npos) << result->error();
  }
}

TEST_F(EndpointTest, AProtocolThePeerDidNotBindFailsTheConnect) {
  auto a = bind(), b = bind({kNet});
  auto result = rt.block_on_for(
      [](Endpoint a, Endpoint b) -> Task<std::expected<Connection, std::string>> {
        auto serve = [](Endpoint b) -> Task<void> {
          while (auto in = co_await b.accept()) (void)co_await in->accept();
        };
        spawn_task(co_await asio::this_coro::executor, serve(b));
        auto dial = a.connect(b.addr(), "yav-core/pair-meet/0");
        co_return as_text(co_await std::move(dial));
      }(a, b),
      10s);
  ASSERT_TRUE(result.has_value()) << "connect hung";
  ASSERT_FALSE(result->has_value());
  EXPECT_NE(result->error().find("alert 120"), std::string::npos) << result->error();
}

TEST_F(EndpointTest, BytesAndFinishArriveIntactBothWays) {
  auto a = bind(), b = bind();
  auto [dialed, accepted] = connect(a, b);
  const auto data = pattern(150'000);
  auto ok = rt.block_on_for(
      [](Connection dialed, Connection accepted, std::vector<std::uint8_t> data) -> Task<bool> {
        auto opened = co_await dialed.open_bi();
        EXPECT_TRUE(opened.has_value());
        if (!opened) co_return false;
        EXPECT_TRUE((co_await opened->send.write_all(data)).has_value());
        EXPECT_TRUE((co_await opened->send.finish()).has_value());
        auto incoming = co_await accepted.accept_bi();
        EXPECT_TRUE(incoming.has_value());
        if (!incoming) co_return false;
        std::vector<std::uint8_t> got;
        while (auto chunk = co_await incoming->recv.read_chunk(65'536)) {
          if (!*chunk) break;
          EXPECT_LE((*chunk)->size(), 65'536u);
          got.insert(got.end(), (*chunk)->begin(), (*chunk)->end());
        }
        EXPECT_EQ(got, data);
        // And back, read to the end with a limit.
        EXPECT_TRUE((co_await incoming->send.write_all(data)).has_value());
        EXPECT_TRUE((co_await incoming->send.finish()).has_value());
        auto back = co_await opened->recv.read_to_end(200'000);
        EXPECT_TRUE(back.has_value());
        if (back) {
          EXPECT_EQ(*back, data);
        }
        co_return true;
      }(dialed, accepted, data),
      30s);
  ASSERT_TRUE(ok.has_value()) << "transfer hung";
  EXPECT_TRUE(*ok);
}

TEST_F(EndpointTest, EachSideSeesWhenItsPeerFirstSendsOnAStream) {
  auto a = bind(), b = bind();
  auto [dialed, accepted] = connect(a, b);
  EXPECT_FALSE(dialed.peer_sent_data());
  EXPECT_FALSE(accepted.peer_sent_data());
  auto ok = rt.block_on_for(
      [](Connection dialed, Connection accepted) -> Task<bool> {
        auto opened = co_await dialed.open_bi();
        if (!opened) co_return false;
        const std::uint8_t one = 1;
        if (!co_await opened->send.write_all(std::span(&one, 1))) co_return false;
        auto incoming = co_await accepted.accept_bi();
        if (!incoming) co_return false;
        // The stream came with the byte; nothing came the other way yet.
        EXPECT_TRUE(accepted.peer_sent_data());
        EXPECT_FALSE(dialed.peer_sent_data());
        // A bare end is sending too.
        if (!co_await incoming->send.finish()) co_return false;
        auto end = co_await opened->recv.read_to_end(16);
        if (!end || !end->empty()) co_return false;
        EXPECT_TRUE(dialed.peer_sent_data());
        co_return true;
      }(dialed, accepted),
      10s);
  ASSERT_TRUE(ok.has_value()) << "hung";
  EXPECT_TRUE(*ok);
}

TEST_F(EndpointTest, AStreamDroppedRightAfterFinishStillDeliversEveryByte) {
  // Far more than one flight: most of it is still queued when the sender lets go of both halves.
  auto a = bind(), b = bind();
  auto [dialed, accepted] = connect(a, b);
  const auto data = pattern(8u << 20);
  auto got = rt.block_on_for(
      [](Connection dialed, Connection accepted,
         const std::vector<std::uint8_t>& data) -> Task<std::vector<std::uint8_t>> {
        {
          auto opened = co_await dialed.open_bi();
          EXPECT_TRUE(opened.has_value());
          if (!opened) co_return std::vector<std::uint8_t>{};
          EXPECT_TRUE((co_await opened->send.write_all(data)).has_value());
          EXPECT_TRUE((co_await opened->send.finish()).has_value());
        }  // both halves dropped here; the receive half stops the peer's (empty) direction
        auto incoming = co_await accepted.accept_bi();
        EXPECT_TRUE(incoming.has_value());
        if (!incoming) co_return std::vector<std::uint8_t>{};
        auto all = co_await incoming->recv.read_to_end(data.size());
        EXPECT_TRUE(all.has_value()) << all.error();
        co_return all ? std::move(*all) : std::vector<std::uint8_t>{};
      }(dialed, accepted, data),
      30s);
  ASSERT_TRUE(got.has_value()) << "transfer hung";
  EXPECT_EQ(got->size(), data.size());
  EXPECT_TRUE(*got == data);
}

TEST_F(EndpointTest, AWriterFailsWhenThePeerStopsReading) {
  auto a = bind(), b = bind();
  auto [dialed, accepted] = connect(a, b);
  auto outcome = rt.block_on_for(
      [](Connection dialed, Connection accepted) -> Task<std::expected<void, std::string>> {
        auto opened = co_await dialed.open_bi();
        if (!opened) co_return std::unexpected(opened.error());
        const auto first = pattern(1000);
        (void)co_await opened->send.write_all(first);
        auto incoming = co_await accepted.accept_bi();
        if (!incoming) co_return std::unexpected(incoming.error());
        incoming->recv.stop(7);
        // Far more than the send buffer holds: the writer must learn of the stop, not wait for
        // acknowledgements that never come.
        const auto block = pattern(1u << 20);
        for (int i = 0; i < 64; ++i) {
          auto wrote = co_await opened->send.write_all(block);
          if (!wrote) co_return wrote;
        }
        co_return std::expected<void, std::string>{};
      }(dialed, accepted),
      30s);
  ASSERT_TRUE(outcome.has_value()) << "writer hung";
  ASSERT_FALSE(outcome->has_value());
  EXPECT_NE(outcome->error().find("stopped by peer"), std::string::npos) << outcome->error();
}

// A receive half stopped from elsewhere ends the read that waits on it, and every later one, with
// the stop's text: a reader given up needs no cancellation to leave.
TEST_F(EndpointTest, AReadThatWaitsEndsWhenItsHalfIsStopped) {
  auto a = bind(), b = bind();
  auto [dialed, accepted] = connect(a, b);
  auto outcome = rt.block_on_for(
      [](Connection dialed, Connection accepted)
          -> Task<std::pair<std::expected<std::optional<std::size_t>, std::string>,
                            std::expected<std::optional<std::size_t>, std::string>>> {
        using namespace asio::experimental::awaitable_operators;
        const auto failed = [](std::string why) {
          return std::make_pair(std::unexpected(why), std::unexpected(why));
        };
        auto opened = co_await dialed.open_bi();
        if (!opened) co_return failed(opened.error());
        (void)co_await opened->send.write_all(pattern(10));
        auto incoming = co_await accepted.accept_bi();
        if (!incoming) co_return failed(incoming.error());
        std::vector<std::uint8_t> buffer(64);
        (void)co_await incoming->recv.read_exact(std::span(buffer).first(10));
        auto stop = incoming->recv.stopper();
        // Nothing more comes: the read waits until the stop reaches the endpoint.
        auto stop_it = [](std::function<void(std::uint64_t)> stop) -> Task<void> {
          stop(3);
          co_return;
        };
        auto waited = co_await (incoming->recv.read_into(buffer) && stop_it(std::move(stop)));
        auto later = co_await incoming->recv.read_into(buffer);
        co_return std::make_pair(std::move(waited), std::move(later));
      }(dialed, accepted),
      10s);
  ASSERT_TRUE(outcome.has_value()) << "the read was not ended by the stop";
  for (const auto& read : {outcome->first, outcome->second}) {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "stream reading stopped");
  }
}

TEST_F(EndpointTest, LargeTransfersBothWaysAtOnceArriveIntact) {
  auto a = bind(), b = bind();
  auto [dialed, accepted] = connect(a, b);
  const auto there = pattern(48u << 20);
  std::vector<std::uint8_t> back(40u << 20);
  for (std::size_t i = 0; i < back.size(); ++i) back[i] = static_cast<std::uint8_t>(i * 7 % 253);
  auto ok = rt.block_on_for(
      [](Connection dialed, Connection accepted, const std::vector<std::uint8_t>& there,
         const std::vector<std::uint8_t>& back) -> Task<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto opened = co_await dialed.open_bi();
        if (!opened) co_return false;
        // Pieces of odd sizes on one side and reads of odd sizes on the other, so writes and
        // reads straddle the buffers' blocks.
        auto send_there = send_all(opened->send, there, (3u << 20) + 5);
        auto accept_side =
            [](Connection accepted,
               const std::vector<std::uint8_t>& back) -> Task<std::vector<std::uint8_t>> {
          using namespace asio::experimental::awaitable_operators;
          auto incoming = co_await accepted.accept_bi();
          if (!incoming) co_return std::vector<std::uint8_t>{};
          auto [got, sent] = co_await (receive_all_chunks(incoming->recv, 65'536) &&
                                       send_all(incoming->send, back, 1'000'003));
          EXPECT_TRUE(sent);
          co_return got;
        };
        auto [sent, got_there, got_back] =
            co_await (std::move(send_there) && accept_side(accepted, back) &&
                      receive_all_into(opened->recv, std::vector<std::size_t>(kOddBuffers.begin(),
                                                                              kOddBuffers.end())));
        EXPECT_TRUE(got_there == there) << got_there.size() << " of " << there.size();
        EXPECT_TRUE(got_back == back) << got_back.size() << " of " << back.size();
        co_return sent;
      }(dialed, accepted, there, back),
      120s);
  ASSERT_TRUE(ok.has_value()) << "transfer hung";
  EXPECT_TRUE(*ok);
}

// Two streams of one connection send at once while the peer reads only the small one: the large
// one stops at its window and goes on once the peer reads it. Each gets its bytes piece by piece,
// so it is sent on again every time it has more after having sent all it had.
// Two streams of one connection send at once while the peer reads the second to its end before
// it reads the first at all: the first waits at its window, holding that much of the connection's
// credit, and must neither lose bytes nor keep the second from getting the rest of the credit.
TEST_F(EndpointTest, AStreamHeldAtItsWindowLeavesTheOthersTheirCredit) {
  struct Case {
    std::size_t held, read_first;
  };
  for (const Case c : {Case{20u << 20, 1u << 20},    // the held one is more than a stream's window
                       Case{17u << 20, 17u << 20}})  // both are, and need more than what is left
  {
    SCOPED_TRACE(std::to_string(c.held) + " held, " + std::to_string(c.read_first) + " read first");
    auto a = bind(), b = bind();
    auto [dialed, accepted] = connect(a, b);
    const auto held = pattern(c.held);
    std::vector<std::uint8_t> first(c.read_first);
    for (std::size_t i = 0; i < first.size(); ++i) {
      first[i] = static_cast<std::uint8_t>(i * 13 % 241);
    }
    auto ok = rt.block_on_for(
        [](Connection dialed, Connection accepted, const std::vector<std::uint8_t>& held,
           const std::vector<std::uint8_t>& first) -> Task<bool> {
          using namespace asio::experimental::awaitable_operators;
          auto x = co_await dialed.open_bi();
          auto y = co_await dialed.open_bi();
          if (!x || !y) co_return false;
          auto read_in_turn =
              [](Connection accepted) -> Task<std::vector<std::vector<std::uint8_t>>> {
            auto x = co_await accepted.accept_bi();
            auto y = co_await accepted.accept_bi();
            if (!x || !y) co_return std::vector<std::vector<std::uint8_t>>{};
            std::vector<std::vector<std::uint8_t>> got;
            got.push_back(co_await receive_all_chunks(y->recv, 65'536));
            got.push_back(co_await receive_all_chunks(x->recv, 65'536));
            co_return got;
          };
          auto [sent_held, sent_first, got] =
              co_await (send_all(x->send, held, 1'000'003) && send_all(y->send, first, 100'003) &&
                        read_in_turn(accepted));
          EXPECT_EQ(got.size(), 2u);
          if (got.size() == 2) {
            EXPECT_TRUE(got[0] == first) << got[0].size() << " of " << first.size();
            EXPECT_TRUE(got[1] == held) << got[1].size() << " of " << held.size();
          }
          const bool sent = sent_held && sent_first;
          co_return sent;
        }(dialed, accepted, held, first),
        60s);
    ASSERT_TRUE(ok.has_value()) << "transfer hung";
    EXPECT_TRUE(*ok);
  }
}

// Opens and writes done at once on a thread outside the runtime keep their order with those that
// wait on the runtime: the peer reads every piece in the order it was given, whichever way each
// went. An open at once never takes a stream the peer does not allow, nor one an open waits for.
TEST_F(EndpointTest, OpensAndWritesDoneAtOnceKeepTheirOrderWithThoseThatWait) {
  auto config = loopback_config({kNet});
  config.transport.max_concurrent_bidi_streams = 2;
  auto limited = Endpoint::bind(rt.executor(), config);
  ASSERT_TRUE(limited) << limited.error();
  auto a = bind();
  auto [dialed, accepted] = connect(a, *limited);
  const auto open = [&]() -> BiStream {
    if (auto now = dialed.try_open_bi_now()) return std::move(*now);
    auto opened = rt.block_on_for(dialed.open_bi(), 10s);
    EXPECT_TRUE(opened && *opened);
    return std::move(**opened);
  };

  auto first = open();
  constexpr std::size_t kPieces = 200;
  const auto data = pattern(kPieces * 1'000);
  std::size_t at_once = 0;
  for (std::size_t i = 0; i < kPieces; ++i) {
    const auto piece = std::span(data).subspan(i * 1'000, 1'000);
    const bool last = i + 1 == kPieces;
    if (auto now = first.send.try_write_now(piece, last)) {
      ASSERT_TRUE(*now) << now->error();
      ++at_once;
      continue;
    }
    auto wrote = rt.block_on_for(first.send.write_all(piece), 10s);
    ASSERT_TRUE(wrote && *wrote);
    if (last) {
      auto finished = rt.block_on_for(first.send.finish(), 10s);
      ASSERT_TRUE(finished && *finished);
    }
  }
  std::cout << at_once << " of " << kPieces << " pieces written at once\n";
  auto got = rt.block_on_for(
      [](Connection accepted) -> Task<std::vector<std::uint8_t>> {
        auto in = co_await accepted.accept_bi();
        if (!in) co_return std::vector<std::uint8_t>{};
        co_return co_await receive_all_chunks(in->recv, 65'536);
      }(accepted),
      20s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == data) << got->size() << " of " << data.size() << " bytes";

  // The first stream, ended, counts no more: two others fill the peer's limit, and then no open
  // is done at once, neither past the limit nor behind an open that waits.
  auto second = open();
  auto third = open();
  EXPECT_FALSE(dialed.try_open_bi_now());
  auto waited = rt.block_on_for(
      [](Connection dialed, SendStream& second) -> Task<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto behind = [](Connection dialed, SendStream& second) -> Task<void> {
          EXPECT_FALSE(dialed.try_open_bi_now());
          (void)co_await second.finish();  // the peer allows one more
        };
        auto opened = co_await (dialed.open_bi() && behind(dialed, second));
        co_return opened.has_value();
      }(dialed, second.send),
      20s);
  ASSERT_TRUE(waited) << "the waiting open hung";
  EXPECT_TRUE(*waited);
}

TEST_F(EndpointTest, ATransferThroughALossyPathArrivesIntact) {
  auto a = bind(), b = bind();
  LossyRelay relay(b.addr().direct_addresses.front(), 0.01);
  EndpointAddr via;
  via.node_id = b.id();
  via.add_direct(relay.address());
  auto [dialed, accepted] = connect(a, b, kNet, via);
  const auto data = pattern(32u << 20);
  auto got = rt.block_on_for(
      [](Connection dialed, Connection accepted,
         const std::vector<std::uint8_t>& data) -> Task<std::vector<std::uint8_t>> {
        using namespace asio::experimental::awaitable_operators;
        auto opened = co_await dialed.open_bi();
        if (!opened) co_return std::vector<std::uint8_t>{};
        auto take = [](Connection accepted) -> Task<std::vector<std::uint8_t>> {
          auto incoming = co_await accepted.accept_bi();
          if (!incoming) co_return std::vector<std::uint8_t>{};
          co_return co_await receive_all_into(incoming->recv,
                                              std::vector<std::size_t>(1, 1u << 20));
        };
        auto [sent, got] = co_await (send_all(opened->send, data, 1u << 20) && take(accepted));
        EXPECT_TRUE(sent);
        co_return got;
      }(dialed, accepted, data),
      120s);
  ASSERT_TRUE(got.has_value()) << "transfer hung";
  EXPECT_EQ(got->size(), data.size());
  EXPECT_TRUE(*got == data);
  EXPECT_GT(relay.dropped(), 0u);
}

TEST_F(EndpointTest, ReadIntoAnEmptyBufferIsRefused) {
  auto a = bind(), b = bind();
  auto [dialed, accepted] = connect(a, b);
  auto r = rt.block_on_for(
      [](Connection dialed) -> Task<std::expected<std::optional<std::size_t>, std::string>> {
        auto opened = co_await dialed.open_bi();
        if (!opened) co_return std::unexpected(opened.error());
        co_return co_await opened->recv.read_into(std::span<std::uint8_t>());
      }(dialed),
      10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST_F(EndpointTest, ReadLimitsAndExactReads) {
  auto a = bind(), b = bind();
  auto [dialed, accepted] = connect(a, b);
  auto ok = rt.block_on_for(
      [](Connection dialed, Connection accepted) -> Task<bool> {
        for (std::size_t n : {4096u, 4097u}) {
          auto s = co_await dialed.open_bi();
          if (!s) co_return false;
          (void)co_await s->send.write_all(pattern(n));
          (void)co_await s->send.finish();
          auto in = co_await accepted.accept_bi();
          if (!in) co_return false;
          auto all = co_await in->recv.read_to_end(4096);
          SCOPED_TRACE(n);
          EXPECT_EQ(all.has_value(), n == 4096);
          if (!all) {
            EXPECT_EQ(all.error(), "stream too long");
          }
        }
        auto s = co_await dialed.open_bi();
        if (!s) co_return false;
        (void)co_await s->send.write_all(pattern(3));
        (void)co_await s->send.finish();
        auto in = co_await accepted.accept_bi();
        if (!in) co_return false;
        std::vector<std::uint8_t> four(4);
        auto r = co_await in->recv.read_exact(four);
        EXPECT_FALSE(r.has_value());
        if (!r) {
          EXPECT_EQ(r.error(), "finished early");
        }
        co_return true;
      }(dialed, accepted),
      30s);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
}

TEST_F(EndpointTest, ThePeerReadsTheCloseCodeAndReason) {
  auto a = bind(), b = bind();
  auto [dialed, accepted] = connect(a, b, kPair);
  accepted.close(1, "pairing busy");
  auto info = rt.block_on_for(dialed.closed(), 10s);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->kind, CloseInfo::Kind::peer_application);
  EXPECT_EQ(info->code, 1u);
  EXPECT_EQ(info->reason, "pairing busy");
  EXPECT_TRUE(dialed.paths()[0].closed);
  // Several waiters all see it.
  auto again = rt.block_on_for(dialed.closed(), 10s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->code, 1u);
}

TEST_F(EndpointTest, AcceptOnAClosedEndpointAnswersNoneAtOnce) {
  auto b = bind();
  b.close();
  auto got = rt.block_on_for(b.accept(), 10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST_F(EndpointTest, AConnectToASilentPeerIsCancelledByItsBound) {
  auto a = bind(), b = bind();
  // b never accepts: the handshake cannot finish.
  auto result = rt.block_on_for(a.connect(b.addr(), kNet), 300ms);
  EXPECT_FALSE(result.has_value());
  // The endpoint still works.
  auto c = bind();
  connect(a, c);
}

TEST_F(EndpointTest, AnUnspecifiedBindPublishesItsInterfacesWithLoopbackLast) {
  auto cfg = loopback_config({kNet});
  cfg.bind.mode = BindMode::Default;
  auto ep = Endpoint::bind(rt.executor(), cfg);
  ASSERT_TRUE(ep.has_value()) << ep.error();
  const auto addr = ep->addr();
  const auto& direct = addr.direct_addresses;
  EXPECT_NE(
      std::find_if(direct.begin(), direct.end(),
                   [](const SocketAddr& a) { return a.to_string().starts_with("127.0.0.1:"); }),
      direct.end());
  const auto first_loopback = std::find_if(direct.begin(), direct.end(),
                                           [](const SocketAddr& a) { return a.is_loopback(); });
  EXPECT_TRUE(std::all_of(first_loopback, direct.end(),
                          [](const SocketAddr& a) { return a.is_loopback(); }));
  EXPECT_EQ(ep->addr(), addr);  // the same order every time
}

// A dial whose first address leads nowhere reaches the peer through the next one; the attempt it
// gave up is closed, which the peer behind the first address sees when it finally answers.
TEST_F(EndpointTest, ADialTriesTheNextAddressWhenTheFirstDoesNotAnswer) {
  auto cfg = loopback_config({kNet});
  auto a = bind();
  auto b = *Endpoint::bind(rt.executor(), cfg);
  auto late = *Endpoint::bind(rt.executor(), cfg);  // b's key, answering only after the dial
  EndpointAddr to;
  to.node_id = b.id();
  to.add_direct(late.addr().direct_addresses.front());  // 127.0.0.1: tried first
  to.add_direct(b.addr().direct_addresses.back());      // [::1]
  auto outcome = rt.block_on_for(
      [](Endpoint a, Endpoint b, Endpoint late,
         EndpointAddr to) -> Task<std::pair<std::expected<Connection, std::string>, bool>> {
        using namespace asio::experimental::awaitable_operators;
        auto accept_one = [](Endpoint b) -> Task<std::expected<Connection, std::string>> {
          auto in = co_await b.accept();
          if (!in) co_return std::unexpected("no incoming");
          co_return co_await in->accept();
        };
        auto dial = a.connect(to, kNet);
        auto take = accept_one(b);
        auto [dialed, accepted] = co_await (std::move(dial) && std::move(take));
        EXPECT_TRUE(accepted.has_value()) << accepted.error();
        // The abandoned attempt waits at `late`; answering it now must end in a close.
        auto attempt = co_await late.accept();
        bool ended = false;
        if (attempt) {
          auto conn = co_await attempt->accept();
          ended = !conn || (co_await conn->closed(), true);
        }
        co_return std::make_pair(as_text(std::move(dialed)), ended);
      }(a, b, late, to),
      10s);
  ASSERT_TRUE(outcome.has_value()) << "the dial or the close of its abandoned attempt hung";
  ASSERT_TRUE(outcome->first.has_value()) << outcome->first.error();
  const auto paths = outcome->first->paths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].remote, b.addr().direct_addresses.back());
  EXPECT_TRUE(outcome->second);
}

// The acceptor holds a dial's first attempt unanswered until the second arrives a stagger later,
// then answers both at once, so that both handshakes reach their end at the dialer together. The
// one the dial does not return must not complete at the acceptor, where it would count as a
// second connection of the peer for as long as it took the dialer to close it.
TEST_F(EndpointTest, OfADialsAttemptsThatBothCompleteOnlyTheOneItReturnsReachesTheAcceptor) {
  using Outcome = std::expected<Connection, std::string>;
  auto a = bind(), b = bind();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto outcome = rt.block_on_for(
        [](Endpoint a, Endpoint b) -> Task<std::tuple<Outcome, Outcome, Outcome>> {
          using namespace asio::experimental::awaitable_operators;
          auto answer_both = [](Endpoint b) -> Task<std::pair<Outcome, Outcome>> {
            auto first = co_await b.accept();
            auto second = co_await b.accept();
            if (!first || !second) {
              co_return std::make_pair(Outcome(std::unexpected("no incoming")),
                                       Outcome(std::unexpected("no incoming")));
            }
            auto [one, two] = co_await (first->accept() && second->accept());
            co_return std::make_pair(std::move(one), std::move(two));
          };
          auto dial = a.connect(b.addr(), kNet);
          auto take = answer_both(b);
          auto [dialed, accepted] = co_await (std::move(dial) && std::move(take));
          co_return std::make_tuple(as_text(std::move(dialed)), std::move(accepted.first),
                                    std::move(accepted.second));
        }(a, b),
        10s);
    ASSERT_TRUE(outcome.has_value()) << "the dial or an answered attempt hung";
    auto& [dialed, one, two] = *outcome;
    ASSERT_TRUE(dialed.has_value()) << dialed.error();
    EXPECT_NE(one.has_value(), two.has_value())
        << "attempts complete at the acceptor: " << one.has_value() + two.has_value();
    const auto& accepted = one ? one : two;
    if (!accepted) continue;
    // The one that completed is the dialer's: its path ends where the dialer's starts.
    ASSERT_EQ(accepted->paths().size(), 1u);
    ASSERT_EQ(dialed->paths().size(), 1u);
    EXPECT_EQ(accepted->paths()[0].remote.v6, dialed->paths()[0].remote.v6);
  }
}

// A port with no socket behind it is reported back by the network at once: the dial does not
// wait for a handshake that cannot come, and its error names each address and why it failed.
TEST_F(EndpointTest, ADialToAddressesWithNoOneBehindThemFailsAtOnceNamingEach) {
  auto a = bind();
  EndpointAddr to;
  to.node_id = bind().id();
  for (bool v6 : {false, true}) {
    // A port just given back by the system: nothing listens there.
    base::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss{};
    socklen_t len = (v6 ? SocketAddr::v6_loopback(0) : SocketAddr::v4_loopback(0)).to_sockaddr(ss);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    len = sizeof ss;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    to.add_direct(SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss)));
  }
  // Only an active refusal ends the dial within the bound: silence would hold it to the end.
  auto result = rt.block_on_for(a.connect(to, kNet), 10s);
  ASSERT_TRUE(result.has_value()) << "the dial waited for the bound";
  ASSERT_FALSE(result->has_value());
  for (const auto& tried : to.direct_addresses) {
    EXPECT_NE(result->error().text.find(tried.to_string() + ": unreachable: "), std::string::npos)
        << result->error().text;
  }
  // No endpoint answered there: nothing refused the attempt.
  EXPECT_TRUE(result->error().refusals.empty());
  // The endpoint still dials.
  auto c = bind();
  connect(a, c);
}

TEST_F(EndpointTest, KeepAliveHoldsAQuietConnectionPastTheIdleTimeout) {
  auto cfg_a = loopback_config({kNet});
  auto cfg_b = loopback_config({kNet});
  for (auto* cfg : {&cfg_a, &cfg_b}) {
    cfg->transport.max_idle_timeout = 2s;
    cfg->transport.keep_alive_interval = 300ms;
  }
  auto a = *Endpoint::bind(rt.executor(), cfg_a);
  auto b = *Endpoint::bind(rt.executor(), cfg_b);
  auto [dialed, accepted] = connect(a, b);
  // Quiet for three idle time-outs: the bound must win, not the close.
  auto closed = rt.block_on_for(dialed.closed(), 5s);
  EXPECT_FALSE(closed.has_value()) << closed->text();

  // Without keep-alive the same silence ends the connection.
  cfg_a.transport.keep_alive_interval = 0ms;
  cfg_b.transport.keep_alive_interval = 0ms;
  cfg_a.secret_key = random_secret();
  cfg_b.secret_key = random_secret();
  auto c = *Endpoint::bind(rt.executor(), cfg_a);
  auto d = *Endpoint::bind(rt.executor(), cfg_b);
  auto [quiet, other] = connect(c, d);
  auto ended = rt.block_on_for(quiet.closed(), 10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->kind, CloseInfo::Kind::timed_out);
}

TEST_F(EndpointTest, AWaitForTheCloseStartedAfterTheConnectionIsGoneEndsAtOnce) {
  auto cfg_a = loopback_config({kNet});
  auto cfg_b = loopback_config({kNet});
  for (auto* cfg : {&cfg_a, &cfg_b}) cfg->transport.max_idle_timeout = 300ms;
  auto a = *Endpoint::bind(rt.executor(), cfg_a);
  auto b = *Endpoint::bind(rt.executor(), cfg_b);
  auto [quiet, other] = connect(a, b);
  // An idle close forgets the connection in the same turn that wakes this wait.
  auto first = rt.block_on_for(quiet.closed(), 10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, CloseInfo::Kind::timed_out);
  auto later = rt.block_on_for(quiet.closed(), 10s);
  ASSERT_TRUE(later.has_value()) << "a wait begun after the connection was forgotten never ended";
  EXPECT_EQ(later->kind, CloseInfo::Kind::timed_out);
}

}  // namespace
}  // namespace yav::quic
