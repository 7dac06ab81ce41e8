// An endpoint that asks new attempts to prove their source address answers them with a Retry;
// a client that is where it claims to be comes back with the token and is taken, and one that is
// not holds nothing.

#include <gtest/gtest.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "quic/endpoint.hpp"
#include "quic/runtime.hpp"

namespace yav::quic {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNet = "yav-core/net/0";
constexpr auto kBound = 10s;

EndpointConfig loopback_config() {
  EndpointConfig cfg;
  randombytes_buf(cfg.secret_key.data(), cfg.secret_key.size());
  cfg.alpns = {kNet};
  cfg.bind.mode = BindMode::Loopback;
  cfg.relay.kind = RelayChoice::Kind::Disabled;
  cfg.no_mdns = true;
  return cfg;
}

// `to`'s id with only those of its addresses that `keep` holds.
template <class Keep>
EndpointAddr only(const EndpointAddr& to, Keep keep) {
  EndpointAddr out;
  out.node_id = to.node_id;
  for (const auto& at : to.direct_addresses) {
    if (keep(at)) out.add_direct(at);
  }
  return out;
}

// What the acceptor saw of one dial: whether the attempt it took had its source proven, and
// both ends of the connection.
struct Dial {
  std::expected<Connection, ConnectError> dialed = std::unexpected(ConnectError{"not run"});
  std::expected<Connection, std::string> accepted = std::unexpected("not run");
  bool source_proven = false;
};

// Dials `server` at `to` from `client`. The server retries the first attempts it takes that
// are not proven, `retried` of them, and accepts the next.
Task<Dial> dial_once(Endpoint client, Endpoint server, EndpointAddr to, int retried = 0) {
  using namespace asio::experimental::awaitable_operators;
  auto take = [](Endpoint server, int retried,
                 bool& proven) -> Task<std::expected<Connection, std::string>> {
    for (;;) {
      auto in = co_await server.accept();
      if (!in) co_return std::unexpected("no incoming");
      if (!in->source_proven() && retried-- > 0) {
        in->retry();
        continue;
      }
      proven = in->source_proven();
      co_return co_await in->accept();
    }
  };
  Dial out;
  auto dial = client.connect(std::move(to), kNet);
  auto taken = take(server, retried, out.source_proven);
  auto [dialed, accepted] = co_await (std::move(dial) && std::move(taken));
  out.dialed = std::move(dialed);
  out.accepted = std::move(accepted);
  co_return out;
}

class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  Endpoint bind(std::function<bool()> wants_proof = {}) {
    auto cfg = loopback_config();
    cfg.wants_address_proof = std::move(wants_proof);
    auto ep = Endpoint::bind(rt.executor(), std::move(cfg));
    if (!ep) throw std::runtime_error(ep.error());
    return std::move(*ep);
  }

  Runtime rt{2, "yav-retry-test"};
};

TEST_F(RetryTest, ADialThroughARetryReachesTheSameKeyFromEitherFamily) {
  const struct {
    const char* what;
    bool v4, v6;
  } rows[] = {{"127.0.0.1 only", true, false}, {"[::1] only", false, true}, {"both", true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto asked = std::make_shared<std::atomic<int>>(0);
    Endpoint server = bind([asked] {
      ++*asked;
      return true;
    });
    Endpoint client = bind();
    const auto to =
        only(server.addr(), [&](const SocketAddr& at) { return at.v6 ? row.v6 : row.v4; });
    auto dial = rt.block_on_for(dial_once(client, server, to), kBound);
    ASSERT_TRUE(dial) << "the dial hung";
    ASSERT_TRUE(dial->dialed) << dial->dialed.error().text;
    ASSERT_TRUE(dial->accepted) << dial->accepted.error();
    EXPECT_TRUE(dial->source_proven);
    EXPECT_GE(asked->load(), 1);
    EXPECT_EQ(dial->dialed->remote_id(), server.id());
    EXPECT_EQ(dial->accepted->remote_id(), client.id());

    // The connection carries bytes as any other.
    auto echoed = rt.block_on_for(
        [](Connection dialed, Connection accepted) -> Task<std::optional<std::uint8_t>> {
          auto opened = co_await dialed.open_bi();
          if (!opened) co_return std::nullopt;
          const std::uint8_t byte = 7;
          if (!co_await opened->send.write_all(std::span(&byte, 1))) co_return std::nullopt;
          auto theirs = co_await accepted.accept_bi();
          if (!theirs) co_return std::nullopt;
          auto got = co_await theirs->recv.read_chunk(1);
          if (!got || !*got || (*got)->empty()) co_return std::nullopt;
          co_return (*got)->front();
        }(*dial->dialed, *dial->accepted),
        kBound);
    ASSERT_TRUE(echoed && *echoed);
    EXPECT_EQ(**echoed, 7);
  }
}

TEST_F(RetryTest, AnEndpointThatDoesNotAskRetriesNoAttempt) {
  auto asked = std::make_shared<std::atomic<int>>(0);
  const struct {
    const char* what;
    std::function<bool()> wants_proof;
    int asked;
  } rows[] = {
      {"asked, and answering no",
       [asked] {
         ++*asked;
         return false;
       },
       1},
      {"never asked", {}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    asked->store(0);
    Endpoint server = bind(row.wants_proof);
    Endpoint client = bind();
    const auto to = only(server.addr(), [](const SocketAddr& at) { return !at.v6; });
    auto dial = rt.block_on_for(dial_once(client, server, to), kBound);
    ASSERT_TRUE(dial) << "the dial hung";
    ASSERT_TRUE(dial->dialed) << dial->dialed.error().text;
    EXPECT_FALSE(dial->source_proven);
    EXPECT_EQ(asked->load(), row.asked);
  }
}

TEST_F(RetryTest, AnAttemptTakenFromTheQueueCanStillBeRetried) {
  // What the endpoint queued before its owner wanted proofs is asked for one when taken.
  Endpoint server = bind();
  Endpoint client = bind();
  auto dial = rt.block_on_for(dial_once(client, server, server.addr(), 1), kBound);
  ASSERT_TRUE(dial) << "the dial hung";
  ASSERT_TRUE(dial->dialed) << dial->dialed.error().text;
  EXPECT_TRUE(dial->source_proven);
  EXPECT_EQ(dial->dialed->remote_id(), server.id());
}

// A relay on loopback between one client and `server` that sends the client's first datagram on
// from one port and every later one from another, as if the client had moved (or a first packet
// had been sent in its name); the server's answers go back to the client.
class MovingRelay {
 public:
  explicit MovingRelay(SocketAddr server) : server_(server) {
    front_ = bound();
    for (auto& back : backs_) back = bound();
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(front_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    address_ = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
    thread_ = std::thread([this] { run(); });
  }
  ~MovingRelay() {
    stop_ = true;
    thread_.join();
  }
  SocketAddr address() const { return address_; }

 private:
  static base::UniqueFd bound() {
    base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_storage ss{};
    const socklen_t len = SocketAddr::v4_loopback(0).to_sockaddr(ss);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    return fd;
  }

  void run() {
    std::vector<std::uint8_t> buffer(65'536);
    sockaddr_storage client{};
    socklen_t client_len = 0;
    int sent = 0;
    while (!stop_) {
      std::array<pollfd, 3> fds{pollfd{front_.get(), POLLIN, 0},
                                {backs_[0].get(), POLLIN, 0},
                                {backs_[1].get(), POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents) {
        client_len = sizeof client;
        const auto n = ::recvfrom(front_.get(), buffer.data(), buffer.size(), 0,
                                  reinterpret_cast<sockaddr*>(&client), &client_len);
        if (n > 0) {
          sockaddr_storage to{};
          const socklen_t to_len = server_.to_sockaddr(to);
          (void)::sendto(backs_[sent++ == 0 ? 0 : 1].get(), buffer.data(),
                         static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), to_len);
        }
      }
      for (int i : {1, 2}) {
        if (!fds[i].revents) continue;
        const auto n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
        if (n > 0 && client_len != 0) {
          (void)::sendto(front_.get(), buffer.data(), static_cast<std::size_t>(n), 0,
                         reinterpret_cast<sockaddr*>(&client), client_len);
        }
      }
    }
  }

  SocketAddr server_;
  SocketAddr address_;
  base::UniqueFd front_;
  std::array<base::UniqueFd, 2> backs_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST_F(RetryTest, ATokenReturnedFromAnotherAddressIsRefusedAndHoldsNothing) {
  Endpoint server = bind([] { return true; });
  Endpoint client = bind();
  const auto server_v4 = only(server.addr(), [](const SocketAddr& at) { return !at.v6; });
  MovingRelay relay(server_v4.direct_addresses.at(0));
  EndpointAddr to;
  to.node_id = server.id();
  to.add_direct(relay.address());
  auto dialed = rt.block_on_for(client.connect(to, kNet), kBound);
  ASSERT_TRUE(dialed) << "the dial hung";
  ASSERT_FALSE(*dialed);
  EXPECT_TRUE(dialed->error().text.ends_with(
      ": aborted by peer: transport error 11 (address proof expired or not from this node)"))
      << dialed->error().text;
  EXPECT_EQ(server.live_connections(), 0u);
}

}  // namespace
}  // namespace yav::quic
